#pragma once

#include <qavra/transport.h>

#include "facade/conn.h"

namespace qavra::facade {

/// The callbacks that a QavraConn installs on its transport connection, with itself as their user data.
QavraTransportConnCallbacks build_transport_conn_observer();

/// The connection that a report is for. It is false if the connection has been destroyed or has moved on to another
/// transport connection.
LockedConn find_live_conn_by_transport(QavraTransportConn* transport, void* user_data);

}  // namespace qavra::facade
