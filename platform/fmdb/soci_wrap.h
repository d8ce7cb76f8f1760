// Includes SOCI without its Boost integration: Debian's soci-config.h turns
// the Boost parts on although Boost is not a dependency of the package, and
// nothing here uses them (they are header-only helpers). Include SOCI only
// through this header, which also brings the two backends.
#ifndef FMDB_SOCI_WRAP_H
#define FMDB_SOCI_WRAP_H

#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#endif
