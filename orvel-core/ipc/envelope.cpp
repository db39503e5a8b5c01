/*
 * Turns the messages between the service and its agent, and between the service and its viewer,
 * into bytes and back, one writer and one reader for each direction. A writer puts the index of
 * the held alternative first and then its fields; the reader takes the index, picks a case by it
 * and reads the same fields in the same order. Nothing in the bytes tells the direction: index 1
 * is a Session from service to agent but a Disconnect the other way, so each end must call the
 * matching reader. Session messages and authentication values are handed on to the common code.
 */
#include "orvel-core/ipc/envelope.hpp"

namespace orvel::core::ipc {

using common::Decoded;
using common::Reader;
using common::Writer;

namespace {

// The position of the alternative in the variant is its number on the wire, so reordering the
// variant changes the format and the readers' case numbers must follow.
template <class T>
std::uint32_t index_of(const T& m) {
  return static_cast<std::uint32_t>(m.value.index());
}

// The bound the readers pass to r.index, taken from the variant type itself, so it grows when an
// alternative is added.
template <class T>
constexpr std::uint32_t variants() {
  return static_cast<std::uint32_t>(std::variant_size_v<typename T::Value>);
}

// Joins several lambdas into one visitor. An alternative that no lambda accepts stops the build,
// so a writer cannot forget one; the readers' switches have no such check.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces the lambdas' types, which have no names to write out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

// Stop has no fields, so its index is the whole message.
void write(Writer& w, const ServiceToAgent& m) {
  w.index(index_of(m));
  std::visit(Overload{
                 [&](const ServiceToAgent::Start& v) {
                   w.u32(v.id);
                   w.string(v.name);
                 },
                 [&](const ServiceToAgent::Session& v) { common::write(w, v.message); },
                 [&](const ServiceToAgent::Stop&) {},
             },
             m.value);
}

void write(Writer& w, const AgentToService& m) {
  w.index(index_of(m));
  std::visit(Overload{
                 [&](const AgentToService::Session& v) { common::write(w, v.message); },
                 [&](const AgentToService::Disconnect&) {},
                 [&](const AgentToService::NoDisplay&) {},
                 [&](const AgentToService::Error& v) { w.string(v.text); },
             },
             m.value);
}

void write(Writer& w, const ServiceToViewer& m) {
  w.index(index_of(m));
  std::visit(Overload{
                 [&](const ServiceToViewer::Offer& v) {
                   // The tag goes out even when there is no value, since it alone tells the reader
                   // whether a number follows.
                   w.option_tag(v.locked_out_secs.has_value());
                   if (v.locked_out_secs) w.u32(*v.locked_out_secs);
                 },
                 [&](const ServiceToViewer::Established& v) { common::write(w, v.mode); },
                 [&](const ServiceToViewer::Rejected& v) { common::write(w, v.reason); },
                 [&](const ServiceToViewer::Failed& v) { w.string(v.text); },
                 [&](const ServiceToViewer::Session& v) { common::write(w, v.message); },
                 [&](const ServiceToViewer::Closed& v) {
                   w.option_tag(v.reason.has_value());
                   // Sent as the enumerator's number, which the reader checks against
                   // kCloseReasonCount; the enumerators must therefore run from 0 without gaps.
                   if (v.reason) w.index(static_cast<std::uint32_t>(*v.reason));
                 },
                 [&](const ServiceToViewer::Path& v) { w.boolean(v.direct); },
             },
             m.value);
}

void write(Writer& w, const ViewerToService& m) {
  w.index(index_of(m));
  std::visit(Overload{
                 [&](const ViewerToService::Choose& v) {
                   common::write(w, v.method);
                   w.option_tag(v.password.has_value());
                   if (v.password) w.string(*v.password);
                 },
                 [&](const ViewerToService::Session& v) { common::write(w, v.message); },
                 [&](const ViewerToService::Close&) {},
             },
             m.value);
}

namespace {
// An estimate of the encoded size, chosen by which member the alternative has. An alternative
// whose long data sits in a member of another name would count as a flat 16.
template <class M>
std::size_t hint_of(const M& m) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (requires { v.message; }) {
          // The nested message is measured by its own encoder, with one byte added for the
          // envelope.
          return 1 + common::encoded_size(v.message);
        } else if constexpr (requires { v.text; }) {
          return 16 + v.text.size();
        } else if constexpr (requires { v.name; }) {
          return 16 + v.name.size();
        } else if constexpr (std::is_same_v<T, ViewerToService::Choose>) {
          // A password of 8 bytes gives 24, none gives 16.
          return 16 + (v.password ? v.password->size() : 0);
        } else {
          return 16;
        }
      },
      m.value);
}
}  // namespace

std::size_t encoded_size_hint(const ServiceToAgent& m) { return hint_of(m); }
std::size_t encoded_size_hint(const AgentToService& m) { return hint_of(m); }
std::size_t encoded_size_hint(const ServiceToViewer& m) { return hint_of(m); }
std::size_t encoded_size_hint(const ViewerToService& m) { return hint_of(m); }

Decoded<ServiceToAgent> read_service_to_agent(Reader& r) {
  ORVEL_TRY(auto i, r.index(variants<ServiceToAgent>()));
  switch (i) {
    case 0: {
      ServiceToAgent::Start v;
      ORVEL_TRY(v.id, r.u32());
      ORVEL_TRY(v.name, r.string());
      return v;
    }
    case 1: {
      ORVEL_TRY(auto msg, common::read_session_message(r));
      return ServiceToAgent::Session{std::move(msg)};
    }
    // Index 2, the last alternative. One appended after it would pass the bound as index 3 and be
    // read as Stop until it gets a case of its own.
    default: return ServiceToAgent::Stop{};
  }
}

Decoded<AgentToService> read_agent_to_service(Reader& r) {
  ORVEL_TRY(auto i, r.index(variants<AgentToService>()));
  switch (i) {
    case 0: {
      ORVEL_TRY(auto msg, common::read_session_message(r));
      return AgentToService::Session{std::move(msg)};
    }
    case 1: return AgentToService::Disconnect{};
    case 2: return AgentToService::NoDisplay{};
    // Index 3, the error text; here the last alternative carries a field, so default has to read
    // it.
    default: {
      ORVEL_TRY(auto text, r.string());
      return AgentToService::Error{std::move(text)};
    }
  }
}

Decoded<ServiceToViewer> read_service_to_viewer(Reader& r) {
  ORVEL_TRY(auto i, r.index(variants<ServiceToViewer>()));
  switch (i) {
    case 0: {
      ServiceToViewer::Offer v;
      // Without the tag set, locked_out_secs stays empty and no number is read.
      ORVEL_TRY(bool present, r.option_tag());
      if (present) {
        ORVEL_TRY(v.locked_out_secs, r.u32());
      }
      return v;
    }
    case 1: {
      ORVEL_TRY(auto mode, common::read_auth_mode(r));
      return ServiceToViewer::Established{mode};
    }
    case 2: {
      ORVEL_TRY(auto reason, common::read_reject_reason(r));
      return ServiceToViewer::Rejected{std::move(reason)};
    }
    case 3: {
      ORVEL_TRY(auto text, r.string());
      return ServiceToViewer::Failed{std::move(text)};
    }
    case 4: {
      ORVEL_TRY(auto msg, common::read_session_message(r));
      return ServiceToViewer::Session{std::move(msg)};
    }
    case 5: {
      ServiceToViewer::Closed v;
      ORVEL_TRY(bool present, r.option_tag());
      if (present) {
        // Bounded before the cast, so that a number outside the enumeration does not become a
        // CloseReason.
        ORVEL_TRY(auto reason, r.index(common::kCloseReasonCount));
        v.reason = static_cast<common::CloseReason>(reason);
      }
      return v;
    }
    // Index 6, the last of the seven alternatives.
    default: {
      ORVEL_TRY(bool direct, r.boolean());
      return ServiceToViewer::Path{direct};
    }
  }
}

Decoded<ViewerToService> read_viewer_to_service(Reader& r) {
  ORVEL_TRY(auto i, r.index(variants<ViewerToService>()));
  switch (i) {
    case 0: {
      ViewerToService::Choose v;
      // Method, then tag, then password, as the writer put them; the format has no field names, so
      // a swap on one side alone would misread the rest.
      ORVEL_TRY(v.method, common::read_auth_mode(r));
      ORVEL_TRY(bool present, r.option_tag());
      if (present) {
        ORVEL_TRY(v.password, r.string());
      }
      return v;
    }
    case 1: {
      ORVEL_TRY(auto msg, common::read_session_message(r));
      return ViewerToService::Session{std::move(msg)};
    }
    default: return ViewerToService::Close{};
  }
}

}  // namespace orvel::core::ipc
