/// How a connection gains and loses its transport connection.
#pragma once

#include "facade/conn.h"

namespace qavra::facade {

QavraError connect_conn(const ConnRef& conn, const PeerAddress& peer);
QavraError disconnect_conn(const ConnRef& conn);
void destroy_conn(const ConnRef& conn);

/// A connection around one that the service has accepted. Null on failure, and the transport is still the caller's.
ConnRef wrap_transport_conn(QavraTransportConn* transport);

}  // namespace qavra::facade
