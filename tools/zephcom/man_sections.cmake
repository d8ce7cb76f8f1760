# Run by the build after help2man: the subcommands' part of the page (the
# "Subcommands:" subsection of --help-all and the help of each subcommand
# after it) becomes the section COMMANDS.
file(READ ${PAGE} text)
string(REPLACE ".SS \"Subcommands:\"" ".SH COMMANDS" text "${text}")
file(WRITE ${PAGE} "${text}")
