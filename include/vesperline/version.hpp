// vesperline/version.hpp: the version of the C++ header, that of the package it came with.
// Every part opens the inline namespace vesperline::v0_2 of this version, so that code built
// with another version of the header never mixes its definitions with these.
#ifndef VESPERLINE_VERSION_HPP
#define VESPERLINE_VERSION_HPP

#define VESPERLINE_HEADER_VERSION_MAJOR 0
#define VESPERLINE_HEADER_VERSION_MINOR 2
#define VESPERLINE_HEADER_VERSION_PATCH 0
#define VESPERLINE_HEADER_VERSION "0.2.0"

#endif
