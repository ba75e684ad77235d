#include "ListeningPort.h"

namespace olm::capture {

// SO_REUSEADDR lets a restarted server bind while old connections linger;
// without SO_REUSEPORT no second socket can bind a port being listened on.
void holdPortAlone(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
}

}  // namespace olm::capture
