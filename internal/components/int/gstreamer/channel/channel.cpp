/*
 * Keeps one channel's changing state behind two separate locks. mu_ covers the topic and the
 * publisher, while the subscriber count has a reader-writer lock of its own. No method here takes
 * both, so they need no locking order.
 */
#include "internal/components/int/gstreamer/channel/channel.h"

#include "corelib/core/mutex.h"

namespace tarvo::kinds::gstreamer::channel {

nlohmann::json ChannelInfo::ToTemplateValue() const {
  nlohmann::json value = {{"height", Height},   {"width", Width},         {"bitrate", Bitrate},
                          {"clockRate", ClockRate}, {"SSRC", SSRC},      {"payloadType", PayloadType},
                          {"framerate", Framerate}, {"encodingName", Encoding}};
  for (const auto& [key, other] : Other) {
    value[key] = other;
  }
  return value;
}

std::string Channel::Topic() const {
  core::MutexLock lock(mu_);
  return topic_;
}

void Channel::SetTopic(std::string topic) {
  core::MutexLock lock(mu_);
  topic_ = std::move(topic);
}

// The caller gets a share of the publisher, so the one it holds stays alive when SetPublisher
// replaces it meanwhile.
std::shared_ptr<rtp::Publisher> Channel::Publisher() const {
  core::MutexLock lock(mu_);
  return publisher_;
}

void Channel::SetPublisher(std::shared_ptr<rtp::Publisher> publisher) {
  core::MutexLock lock(mu_);
  publisher_ = std::move(publisher);
}

void Channel::AddSubscriber() {
  core::WriterLock lock(numSubscribersLock_);
  ++numSubscribers_;
}

void Channel::RemoveSubscriber() {
  core::WriterLock lock(numSubscribersLock_);
  // The count is unsigned: going below 0 would wrap to a huge number and HasSubscribers would stay
  // true.
  if (numSubscribers_ > 0) {
    --numSubscribers_;
  }
}

bool Channel::HasSubscribers() const {
  core::ReaderLock lock(numSubscribersLock_);
  return numSubscribers_ != 0;
}

std::uint64_t Channel::NumSubscribers() const {
  core::ReaderLock lock(numSubscribersLock_);
  return numSubscribers_;
}

}  // namespace tarvo::kinds::gstreamer::channel
