/*
 * Declares a WebSocket that reports through three callbacks and stays in the loop from connect
 * until its release.
 */
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <optional>
#include <string>

#include "base/loop.h"
#include "common/owned.h"
#include "common/timer.h"
#include "signal/upgrade.h"

namespace qavra::rtc {

/// One WebSocket connection over verified TLS. Loop thread only.
class WebSocket final : public Resident {
 public:
  using Target = Upgrade::Target;

  /// None is called after `close` or `on_lost`.
  struct Handlers {
    std::function<void()> on_open;
    std::function<void(std::string_view text)> on_text;
    std::function<void(const std::string& reason)> on_lost;
  };

  /// `target.url` must be a valid URL.
  static std::shared_ptr<WebSocket> connect(const Target& target, Handlers handlers);
  explicit WebSocket(Handlers handlers) : handlers_(std::move(handlers)) {}

  // Drops the text silently unless the connection is open.
  void send(const std::string& text);
  void close() override;

 private:
  void start(const Target& target);
  void on_upgraded(Upgrade::Connection connection, const std::string& failure);
  void watch_connection();
  void lose(const std::string& reason, std::chrono::milliseconds release_delay = {});
  void release_later(std::chrono::milliseconds delay);
  bool is_open() const;

  Handlers handlers_;
  // Set once and never cleared; it gates all three handlers.
  bool closing_ = false;
  // Starts true, so the first silence check passes whatever has arrived.
  bool heard_pong_ = true;
  std::optional<Upgrade> upgrade_;
  // Null until the upgrade succeeds, and again after the release.
  Upgrade::Connection connection_;
  // Serves the connect limit, the silence check and the delayed release.
  Timer timer_;
};

}  // namespace qavra::rtc
