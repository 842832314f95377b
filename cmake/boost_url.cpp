// Boost.URL's own sources, compiled once into the program for a build whose standard library
// is not the one the system's libboost_url was built with.
#include <boost/url/src.hpp>
