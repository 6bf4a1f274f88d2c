#pragma once

#include <qavra/transport.h>

#include <memory>

namespace qavra::transport {

/// Keeps a handle valid beyond qavra_transport_conn_destroy: sends through it then answer NOT_CONNECTED, and its
/// address is not given to another connection. For a caller whose threads race a destroy.
std::shared_ptr<QavraTransportConn> pin(QavraTransportConn* conn);

}  // namespace qavra::transport
