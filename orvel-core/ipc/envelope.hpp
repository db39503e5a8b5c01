// The messages of the agent and viewer pipes: each wraps a whole SessionMessage or carries one
// of the few local messages only the two ends of the pipe understand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/auth.hpp"
#include "common/compact.hpp"
#include "common/session.hpp"

namespace orvel::core::ipc {

namespace envelope_detail {
// Shared shape of the four envelopes: a variant whose order is the wire index.
template <class Self, class... Alternatives>
struct Envelope {
  using Value = std::variant<Alternatives...>;
  Value value;

  // Holds the first alternative with its defaults: ServiceToAgent{} is a Start with id 0.
  Envelope() = default;
  // Takes whatever the variant can be built from, so a bare Stop turns into its envelope.
  // Envelopes themselves are kept out: for a non-const one, T&& would match better than the copy
  // constructor's const reference and copying would end up here.
  template <class T>
    requires(std::is_constructible_v<Value, T &&> && !std::is_base_of_v<Envelope, std::remove_cvref_t<T>>)
  Envelope(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  // Equal means that the same alternative is held and its fields match; the derived envelopes
  // compare through this base.
  bool operator==(const Envelope&) const = default;

  // T must be in this envelope's own list: asking a ServiceToAgent for agent_to_service::Session
  // does not compile, though it has a Session of its own.
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // Null when another alternative is held. The pointer leads into this envelope, so it must not
  // outlive it or a change of alternative.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
};
}  // namespace envelope_detail

namespace service_to_agent {
struct Start {
  std::uint32_t id = 0;  // the controller's Point ID
  std::string name;      // the controller's display name
  bool operator==(const Start&) const = default;
};
struct Session { common::SessionMessage message; bool operator==(const Session&) const = default; };
struct Stop { bool operator==(const Stop&) const = default; };
}  // namespace service_to_agent

// The order makes Start 0, Session 1 and Stop 2. Both ends must agree on it, so a new alternative
// goes last; one put earlier would renumber those after it.
struct ServiceToAgent
    : envelope_detail::Envelope<ServiceToAgent, service_to_agent::Start, service_to_agent::Session,
                                service_to_agent::Stop> {
  using Start = service_to_agent::Start;
  using Session = service_to_agent::Session;
  using Stop = service_to_agent::Stop;
  using Envelope::Envelope;
};

namespace agent_to_service {
struct Session { common::SessionMessage message; bool operator==(const Session&) const = default; };
struct Disconnect { bool operator==(const Disconnect&) const = default; };
struct NoDisplay { bool operator==(const NoDisplay&) const = default; };
struct Error { std::string text; bool operator==(const Error&) const = default; };
}  // namespace agent_to_service

// Session is 0 here but 1 in ServiceToAgent, so an index has meaning only together with the
// envelope type the reader expects.
struct AgentToService
    : envelope_detail::Envelope<AgentToService, agent_to_service::Session, agent_to_service::Disconnect,
                                agent_to_service::NoDisplay, agent_to_service::Error> {
  using Session = agent_to_service::Session;
  using Disconnect = agent_to_service::Disconnect;
  using NoDisplay = agent_to_service::NoDisplay;
  using Error = agent_to_service::Error;
  using Envelope::Envelope;
};

namespace service_to_viewer {
struct Offer {
  // No value and zero seconds are different offers and compare unequal.
  std::optional<std::uint32_t> locked_out_secs;
  bool operator==(const Offer&) const = default;
};
struct Established { common::AuthMode mode = common::AuthMode::Open; bool operator==(const Established&) const = default; };
struct Rejected { common::RejectReason reason; bool operator==(const Rejected&) const = default; };
struct Failed { std::string text; bool operator==(const Failed&) const = default; };
struct Session { common::SessionMessage message; bool operator==(const Session&) const = default; };
// The reason can be absent, so test it before reading it.
struct Closed { std::optional<common::CloseReason> reason; bool operator==(const Closed&) const = default; };
struct Path { bool direct = false; bool operator==(const Path&) const = default; };
}  // namespace service_to_viewer

struct ServiceToViewer
    : envelope_detail::Envelope<ServiceToViewer, service_to_viewer::Offer, service_to_viewer::Established,
                                service_to_viewer::Rejected, service_to_viewer::Failed,
                                service_to_viewer::Session, service_to_viewer::Closed,
                                service_to_viewer::Path> {
  using Offer = service_to_viewer::Offer;
  using Established = service_to_viewer::Established;
  using Rejected = service_to_viewer::Rejected;
  using Failed = service_to_viewer::Failed;
  using Session = service_to_viewer::Session;
  using Closed = service_to_viewer::Closed;
  using Path = service_to_viewer::Path;
  using Envelope::Envelope;
};

namespace viewer_to_service {
// The defaults agree with each other: Open and no password. Whoever sets another method fills the
// password to match, as the struct does not tie the two.
struct Choose {
  common::AuthMode method = common::AuthMode::Open;
  std::optional<std::string> password;  // present when method is password
  bool operator==(const Choose&) const = default;
};
struct Session { common::SessionMessage message; bool operator==(const Session&) const = default; };
struct Close { bool operator==(const Close&) const = default; };
}  // namespace viewer_to_service

struct ViewerToService
    : envelope_detail::Envelope<ViewerToService, viewer_to_service::Choose, viewer_to_service::Session,
                                viewer_to_service::Close> {
  using Choose = viewer_to_service::Choose;
  using Session = viewer_to_service::Session;
  using Close = viewer_to_service::Close;
  using Envelope::Envelope;
};

// These append the body only: encode_frame has already put four zero bytes in the writer, and
// finish_frame writes the length over them.
void write(common::Writer& w, const ServiceToAgent& m);
void write(common::Writer& w, const AgentToService& m);
void write(common::Writer& w, const ServiceToViewer& m);
void write(common::Writer& w, const ViewerToService& m);

// Named apart because overloads cannot differ by return type alone; read_envelope picks one from
// the type.
common::Decoded<ServiceToAgent> read_service_to_agent(common::Reader& r);
common::Decoded<AgentToService> read_agent_to_service(common::Reader& r);
common::Decoded<ServiceToViewer> read_service_to_viewer(common::Reader& r);
common::Decoded<ViewerToService> read_viewer_to_service(common::Reader& r);

// Room to reserve for an envelope's bytes: exact for session messages, generous otherwise.
std::size_t encoded_size_hint(const ServiceToAgent& m);
// Counts the body without its length prefix: encode_frame adds 4, so a hint of 100 makes a writer
// for 104 bytes.
std::size_t encoded_size_hint(const AgentToService& m);
std::size_t encoded_size_hint(const ServiceToViewer& m);
std::size_t encoded_size_hint(const ViewerToService& m);

// Picks the reader of an envelope type, for the frame functions.
template <class M>
common::Decoded<M> read_envelope(common::Reader& r) {
  // Each reader returns a different type, so the choice is made at compile time and the other
  // branches are discarded. The last else takes whatever is left: a new envelope type needs its
  // own branch before it.
  if constexpr (std::is_same_v<M, ServiceToAgent>) return read_service_to_agent(r);
  else if constexpr (std::is_same_v<M, AgentToService>) return read_agent_to_service(r);
  else if constexpr (std::is_same_v<M, ServiceToViewer>) return read_service_to_viewer(r);
  else return read_viewer_to_service(r);
}

}  // namespace orvel::core::ipc
