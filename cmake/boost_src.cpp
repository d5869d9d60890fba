// Boost.JSON and Boost.URL, compiled once for the Windows build, which has no Boost
// libraries to link.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
