#include "ListeningPort.h"

#include <winsock2.h>

namespace olm::capture {

// On Windows SO_REUSEADDR would let another socket take the port from us;
// SO_EXCLUSIVEADDRUSE keeps every other socket off it, and a restarted
// server still binds at once.
void holdPortAlone(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
    using Exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(Exclusive(true), error);
}

}  // namespace olm::capture
