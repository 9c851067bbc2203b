// vesperline for C++17: a connection that disconnects itself, frames (the
// whole display, or a rectangle of it in the format a program needs, scaled
// down) whose buffer is sized once and reused, change reports and waits for
// a change or for the picture to settle, gestures built from touch events
// with their timing that another thread can stop, and call deadlines.
// Header-only, over the C functions of vesperline.h.
//
// Errors: every failure throws vesperline::Error, a std::system_error whose
// code() is a std::error_code of vesperline::result_category(): compare it
// with the named results (error.code() == vesperline::Result::rejected), or
// take error.result(). function() names the C function that reported the
// failure, or the call of this header that refused before calling anything.
// A failed connect is Result::no_connection from "vexa_open" ("vexa_connect"
// over a library of before vexa_open); a request that this header refuses (a
// negative duration, an empty path, a text too long for one call) is
// Result::invalid_argument from the call that refused it ("drag: an empty
// path: RESULT_INVALID_ARGUMENT"). Nothing else is
// signalled: a function that returns has done its work. The one answer that
// is not an error, an app shown on no display, is an empty std::optional
// from display_id. Running out of memory is std::bad_alloc, as anywhere.
// With a call deadline (set_call_timeout), a call that did not come back in
// time is Result::timed_out from its C function; a gesture stopped by its
// StopToken is Result::stopped from the gesture, after its release.
//
// Threads: a Connection may be used from any thread, exactly as the C
// functions may; it adds no lock and no state of its own besides its handle,
// its copy of the function table and the deadline it set. Moving or
// destroying a Connection while another thread uses it is the caller's
// affair, as it is for any object. Frames are not shared: a Frame belongs to
// the thread that captures into it. A StopSource may be used from any thread,
// a console control handler's included. The header starts no thread and
// takes no lock, so either thread model of mingw-w64 builds it.
//
// Timing: a gesture is a list of steps, each with its time from the start,
// that the library plays on the calling thread (vexa_play_gesture) on the
// system's high-resolution clock, so a 300 ms swipe takes 300 ms however long
// each call takes (a slow call delays only the steps due before it returns;
// later steps keep their times). A gesture lasts at most kLongestGesture; a
// longer one is refused.
//
// Parts: this header includes every part of include/vesperline/, each of one
// concern and includable alone: version.hpp, functions.hpp (the table of C
// functions), errors.hpp, lines.hpp (the library's own lines), keys.hpp,
// point.hpp, stop.hpp (StopSource), frame.hpp, link.hpp (what a Connection
// calls through), capture.hpp (captures and waits), search.hpp, lookup.hpp,
// events.hpp, gestures.hpp, connection.hpp and instances.hpp.
// vesperline_fwd.hpp declares the types alone, for a header that only names
// them.
#ifndef VESPERLINE_HPP
#define VESPERLINE_HPP

#include "vesperline/capture.hpp"
#include "vesperline/connection.hpp"
#include "vesperline/errors.hpp"
#include "vesperline/events.hpp"
#include "vesperline/frame.hpp"
#include "vesperline/functions.hpp"
#include "vesperline/gestures.hpp"
#include "vesperline/instances.hpp"
#include "vesperline/keys.hpp"
#include "vesperline/lines.hpp"
#include "vesperline/link.hpp"
#include "vesperline/lookup.hpp"
#include "vesperline/point.hpp"
#include "vesperline/search.hpp"
#include "vesperline/stop.hpp"
#include "vesperline/version.hpp"

#endif
