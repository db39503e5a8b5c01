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
void write_monitors(common::json::Writer& w, const std::vector<common::MonitorInfo>& monitors);
void write_monitor_layout(common::json::Writer& w, const std::vector<common::MonitorRect>& monitors);
void write_fs_entries(common::json::Writer& w, const std::vector<common::FsEntry>& entries);

Value offer(std::optional<std::uint32_t> locked_out_secs);
Value established(common::AuthMode mode);
Value rejected_event(const common::RejectReason& reason);
Value failed(std::string message);
// The reason is empty when the session ended without a Closed message from the service, for
// example when its pipe broke.
Value closed(std::optional<common::CloseReason> reason);
Value path(bool direct);
// Whole event texts; empty when a text is not UTF-8.
std::string monitors_text(const common::SessionMessage::Monitors& m);
std::string monitor_layout_text(const common::SessionMessage::MonitorLayout& m);
// The caller checks the shape first: its pixels must fill width * height * 4 bytes, so 32 x 32
// needs exactly 4096.
Value cursor(const common::SessionMessage::Cursor& m);
Value clipboard(const common::SessionMessage::Clipboard& m);
// Built only for request numbers below 0x80000000; an overlong listing arrives here with no
// entries and an error text instead.
std::string fs_listing_text(const common::SessionMessage::FsListing& m);
Value fs_done(const common::SessionMessage::FsDone& m);
// A status with neither a drive nor an error means that the remote drive is gone.
Value drive(const common::SessionMessage::DriveStatus& m);
Value video_info(std::uint32_t monitor, std::uint8_t codec, std::uint32_t width, std::uint32_t height);
// Also reports a monitor refused because 16 video threads are already live.
Value video_error(std::string message);

}  // namespace orvel::client::events
