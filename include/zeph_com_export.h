/// @file
/// ZEPHCOM_EXPORT marks the classes and functions that the shared library
/// exports. The library is built with hidden visibility: whatever is not
/// marked stays inside it.
#ifndef ZEPH_COM_EXPORT_H
#define ZEPH_COM_EXPORT_H

#if defined(__GNUC__)
#define ZEPHCOM_EXPORT __attribute__((visibility("default")))
#else
#define ZEPHCOM_EXPORT
#endif

#endif
