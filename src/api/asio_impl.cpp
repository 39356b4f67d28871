// Asio and Beast are compiled once, here, rather than into every file that includes them
// (BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION on halvane_core).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
