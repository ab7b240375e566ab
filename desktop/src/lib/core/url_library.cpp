// The URL parser's implementation, compiled into the program: the desktop uses only a few of
// its functions, and a shared library of its own would be one more to load at every start.
#include <boost/url/src.hpp>
