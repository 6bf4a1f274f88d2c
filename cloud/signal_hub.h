#pragma once

#include <list>
#include <map>
#include <string>

#include "cloud/config.h"
#include "cloud/credentials.h"
#include "cloud/https_server.h"
#include "common/timer.h"
#include "wire/signal_message.h"

namespace qavra::cloud {

inline constexpr char kSignalPath[] = "/v1/signal";

/// Brings callers and devices together and relays their offers, answers and candidates. A call for a device that is
/// not listening waits for it, until the call times out.
class SignalHub {
 public:
  SignalHub(const Config& config, HttpsServer& server);
  ~SignalHub();

 private:
  using Message = rtc::SignalMessage;

  struct Client {
    SignalHub* hub;
    Role role;
    std::string device;
    rtc::GObjectPtr<SoupWebsocketConnection> connection;
    /// A caller's one call, and the time it has to place and then to finish it.
    std::string call_id;
    rtc::Timer deadline;
  };

  struct Call {
    Message offer;
    Client* caller;
    Client* callee = nullptr;
    bool connected = false;
    int relayed = 0;
  };

  using Calls = std::map<std::string, Call>;

  std::optional<Refusal> admit(Role role, const Request& request) const;
  void add_client(Role role, const Request& request, SoupWebsocketConnection* connection);
  void remove_client(Client& client);
  void receive(Client& client, std::string_view text);
  void place_call(Client& caller, Message offer);
  void ring(Call& call, Client& callee);
  void relay(Client& from, const Message& message);
  void end_call(const std::string& call_id);
  void reject(Client& client, const char* reason);
  Client* newest_listener(const std::string& device);

  const Config& config_;
  std::list<Client> clients_;
  Calls calls_;
};

}  // namespace qavra::cloud
