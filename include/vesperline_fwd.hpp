// vesperline_fwd.hpp: the C++ header's types declared, not defined, so that a header of the
// caller's can name vesperline::Connection& (or a Frame, an Error, ...) without
// vesperline.hpp; a unit that uses them includes vesperline.hpp, whose definitions these are.
#ifndef VESPERLINE_FWD_HPP
#define VESPERLINE_FWD_HPP

#include <cstdint>

#include "vesperline/version.hpp"

namespace vesperline {
inline namespace v0_2 {

// errors.hpp
enum class Result : int32_t;
class ResultCategory;
class Error;
// functions.hpp, lines.hpp
struct Functions;
enum class Stream : int32_t;
// point.hpp, stop.hpp
struct Point;
class StopToken;
class StopSource;
// frame.hpp
struct Bgra;
enum class Format : int32_t;
struct Region;
class Frame;
// capture.hpp
struct Change;
enum class WaitOutcome : int32_t;
struct Waited;
// search.hpp
struct Image;
struct Match;
struct Found;
// lookup.hpp
struct Geometry;
// gestures.hpp
struct FingerPath;
struct PinchRadii;
// connection.hpp
class Connection;
// instances.hpp
struct InstanceInfo;

}  // namespace v0_2
}  // namespace vesperline

#endif
