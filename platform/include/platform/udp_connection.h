// A connected UDP flow to one server, with the states and callbacks a tunnel
// attempt reacts to. Callbacks arrive on the queue given to start().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/queue.h"

namespace tvx::platform {

enum class ConnectionState {
  setup,      // created, not started
  preparing,  // resolving the host, choosing a path
  ready,      // datagrams can flow
  waiting,    // no usable path right now; may become ready again
  failed,     // ended with an error
  cancelled,  // ended by cancel()
};

class UdpConnection {
 public:
  using StateHandler = std::function<void(ConnectionState)>;
  using ReceiveHandler = std::function<void(std::optional<Bytes> content, std::optional<Error> error)>;
  using SendHandler = std::function<void(std::optional<Error> error)>;
  // One completed receive: a datagram, or neither content nor error, or an error.
  struct Received {
    std::optional<Bytes> content;
    std::optional<Error> error;
  };
  using BatchReceiveHandler = std::function<void(std::vector<Received> received)>;

  virtual ~UdpConnection() = default;

  // Replaces the state handler; an empty function removes it.
  virtual void set_state_handler(StateHandler handler) = 0;
  // Starts resolving and connecting; every callback then runs on `queue`.
  virtual void start(std::shared_ptr<Queue> queue) = 0;
  // Asks for one datagram. The handler runs once, with the datagram, or with
  // neither content nor error, or with an error.
  virtual void receive_message(ReceiveHandler handler) = 0;
  // Asks for every datagram waiting now (at least one entry, in arrival
  // order; an error ends the list). The handler runs once, as
  // receive_message's would for each entry in turn, in a single call.
  virtual void receive_messages(BatchReceiveHandler handler) {
    receive_message([handler = std::move(handler)](std::optional<Bytes> content, std::optional<Error> error) {
      std::vector<Received> one;
      one.push_back({std::move(content), std::move(error)});
      handler(std::move(one));
    });
  }
  // Sends one datagram; the handler runs once it was handed to the system.
  // An empty handler asks for no completion: the first error of such sends
  // is kept and answers the next send that has a handler (or any later
  // completion) in place of its own result, so a caller that puts a handler
  // on the last of a burst learns of every failure in it.
  virtual void send(Bytes datagram, SendHandler handler) = 0;
  // Sends every datagram of `datagrams` in order, as send() of each would,
  // only the last with `handler`; `datagrams` is left empty. One hand-over
  // for a whole burst.
  virtual void send_batch(std::vector<Bytes>& datagrams, SendHandler handler) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      send(std::move(datagrams[i]), i + 1 == datagrams.size() ? std::move(handler) : SendHandler());
    }
    datagrams.clear();
  }
  // Datagrams handed over that have not reached the system yet. Safe to call
  // from any thread.
  virtual std::size_t queued_sends() const { return 0; }
  // Runs `handler` once, on the queue, when fewer than `count` datagrams wait
  // to go: soon if that holds now, and at the latest once the flow is
  // cancelled or failed. A later call replaces a handler still waiting.
  virtual void when_sends_below(std::size_t count, std::function<void()> handler) {
    (void)count;
    handler();
  }
  // Ends the flow; the state becomes cancelled. Outstanding handlers may still
  // run once with an error.
  virtual void cancel() = 0;
  // The error behind the current waiting or failed state (resolution, socket
  // or path); nullopt otherwise. Safe to call from any thread.
  virtual std::optional<Error> last_error() const { return std::nullopt; }
  // The numeric address the flow sends to, once the host is resolved;
  // nullopt before. Safe to call from any thread.
  virtual std::optional<std::string> remote_address() const { return std::nullopt; }
};

// Makes connections: the tunnel's attempts take it as a dependency.
using UdpConnector = std::function<std::shared_ptr<UdpConnection>(const std::string& host, std::uint16_t port)>;

// Connections on real UDP sockets. The host is resolved off the queue and the
// first address the resolver offers (IPv4 or IPv6) is used. While ready, a
// route or link change after which the peer has no route makes the state
// waiting, and ready again once it has one. An ICMP error for a sent datagram
// (port unreachable: ECONNREFUSED) goes to the receive it is noticed by, or the
// next send, as a POSIX error; the state stays ready.
UdpConnector system_udp_connector();

}  // namespace tvx::platform
