// The worker's rules on request paths, names and listing order, apart from any file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/session.hpp"

namespace orvel::core::files {

// A received file is written under its final name plus this until it is complete.
inline constexpr std::string_view kPartialSuffix = ".orvelpart";

inline constexpr std::string_view kPathNotValid = "The path is not valid.";
inline constexpr std::string_view kIsFolder = "That is a folder.";
inline constexpr std::string_view kNotRegularFile = "That is not a regular file.";
inline constexpr std::string_view kMoreThanAnnounced = "More data than announced.";
inline constexpr std::string_view kIncomplete = "The file arrived incomplete.";
inline constexpr std::string_view kShrunk = "failed to fill whole buffer";
inline constexpr std::string_view kNoFreeName = "No free name is left for this file.";
inline constexpr std::string_view kTooManyTransfers = "Too many files are being transferred at once; try again when some have finished.";

// Absolute (from "/") and free of NUL characters.
bool is_request_path(std::string_view path);

// The system's message for an errno value, then " (os error N)".
std::string os_error_text(int code);

// "report.pdf" with n = 1 gives "report (1).pdf"; "archive.tar.gz" gives "archive.tar (1).gz";
// "README" and ".profile" have no extension.
std::string numbered_name(std::string_view name, unsigned n);

// Folders first, then by the names in full Unicode lower case, compared byte by byte in UTF-8;
// equal keys keep their order.
void sort_entries(std::vector<common::FsEntry>& entries);
std::string lower_case(std::string_view utf8);

}  // namespace orvel::core::files
