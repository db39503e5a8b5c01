// The JSON events of a viewer session, as values for deliver_event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth.hpp"
#include "common/json.hpp"
#include "common/session.hpp"

namespace orvel::client::events {

using common::json::Value;

Value auth_mode_name(std::uint8_t mode);
Value close_reason_name(std::optional<common::CloseReason> reason);
Value optional_text_value(const std::optional<std::string>& text);
Value monitors_value(const std::vector<common::MonitorInfo>& monitors);
Value monitor_layout_value(const std::vector<common::MonitorRect>& monitors);
Value fs_entries_value(const std::vector<common::FsEntry>& entries);

Value offer(std::optional<std::uint32_t> locked_out_secs);
Value established(common::AuthMode mode);
Value rejected_event(const common::RejectReason& reason);
Value failed(std::string message);
Value closed(std::optional<common::CloseReason> reason);
Value path(bool direct);
Value monitors(const common::SessionMessage::Monitors& m);
Value monitor_layout(const common::SessionMessage::MonitorLayout& m);
Value cursor(const common::SessionMessage::Cursor& m);
Value clipboard(const common::SessionMessage::Clipboard& m);
Value fs_listing(const common::SessionMessage::FsListing& m);
Value fs_done(const common::SessionMessage::FsDone& m);
Value drive(const common::SessionMessage::DriveStatus& m);
Value video_info(std::uint32_t monitor, std::uint8_t codec, std::uint32_t width, std::uint32_t height);
Value video_error(std::string message);

}  // namespace orvel::client::events
