// Boost.URL, compiled into the agent once (Debian ships it as headers only).
#include <boost/url/src.hpp>
