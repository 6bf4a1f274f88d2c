#include "peer/data_channel.h"

#include <algorithm>

#include "base/immortal.h"

namespace qavra::rtc {

HandleTable<webrtc_data_channel, DataChannel>& data_channels() {
  return immortal<HandleTable<webrtc_data_channel, DataChannel>>();
}

DataChannel::DataChannel(std::string label, std::size_t queue_limit, std::size_t max_message_size,
                         std::function<void()> wake)
    : label_(std::move(label)),
      queue_limit_(queue_limit),
      max_message_size_(std::min<std::size_t>(max_message_size, WEBRTC_MAX_MESSAGE_SIZE)),
      wake_(std::move(wake)) {}

// A peer that is sent more than it announced may abort the association, which would end every channel.
int32_t DataChannel::send(Bytes message) {
  if (message.size() > max_message_size_) return WEBRTC_ERROR_INVALID_ARGUMENT;
  const std::size_t wire_size = std::max<std::size_t>(message.size(), 1);
  std::unique_lock lock(mutex_);
  if (!accepting_) return WEBRTC_ERROR_CLOSED;
  const bool was_empty = buffered_ == 0;
  if (!was_empty && buffered_ + wire_size > queue_limit_) return WEBRTC_ERROR_BUSY;
  queue_.emplace_back(message.begin(), message.end());
  buffered_ += wire_size;
  lock.unlock();
  // Otherwise the loop is already at work on this queue, or waiting for room.
  if (was_empty) wake_();
  return WEBRTC_OK;
}

std::size_t DataChannel::buffered_amount() const {
  const std::lock_guard lock(mutex_);
  return buffered_;
}

void DataChannel::set_callback(const webrtc_dc_message_callback& callback) {
  const std::lock_guard lock(mutex_);
  callback_ = callback;
}

void DataChannel::close() {
  gate_.close();
  {
    const std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  wake_();
}

void DataChannel::deliver(Bytes message) {
  gate_.pass([&] {
    std::unique_lock lock(mutex_);
    const webrtc_dc_message_callback callback = callback_;
    lock.unlock();
    if (callback.on_message) callback.on_message(callback.context, message.data(), message.size());
  });
}

std::optional<DataChannel::Message> DataChannel::take() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void DataChannel::sent(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  buffered_ -= std::min(bytes, buffered_);
}

bool DataChannel::closed_and_empty() const {
  const std::lock_guard lock(mutex_);
  return !accepting_ && queue_.empty();
}

void DataChannel::abandon() {
  const std::lock_guard lock(mutex_);
  accepting_ = false;
  queue_.clear();
  buffered_ = 0;
}

}  // namespace qavra::rtc
