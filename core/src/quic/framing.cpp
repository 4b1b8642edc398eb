/*
 * Translates the Boost.Asio error codes of framed reads and writes into IoError texts, giving an
 * early end of stream its own wording.
 */
#include "strevalix/framing.hpp"

#include <boost/asio/error.hpp>

namespace strevalix::detail {

IoError framing_read_error(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return IoError::custom("stream finished early");
    return IoError::custom("read failed: " + ec.message());
}

IoError framing_write_error(const boost::system::error_code& ec) {
    return IoError::custom("write failed: " + ec.message());
}

}  // namespace strevalix::detail
