// The registry stand-in: a key is a folder under the registry root, a text value a file of that
// name, a DWORD value a file "<name>.dword" holding its decimal number. Writes replace the file
// atomically; folders and files are the service's alone. Nothing is followed through links.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace orvel::core::os {

// `ORVEL_REGISTRY_DIR`, else "/etc/vantorelle/registry".
std::filesystem::path default_registry_dir();

// A value as read: text (REG_SZ) or a DWORD.
using RegValue = std::variant<std::string, std::uint32_t>;

template <class T>
using RegResult = std::expected<T, std::error_code>;

class Registry {
 public:
  explicit Registry(std::filesystem::path root = default_registry_dir()) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Key paths use backslashes ("SOFTWARE\\Vantorelle\\Setup"); empty parts are skipped, and "."
  // and ".." are refused.
  bool key_exists(std::string_view key) const;
  RegResult<void> create_key(std::string_view key) const;

  // Empty when the key or the value is missing or unreadable.
  std::optional<RegValue> read(std::string_view key, std::string_view name) const;
  // Present only when the value is text.
  std::optional<std::string> read_text(std::string_view key, std::string_view name) const;
  // Present only when the value is a DWORD.
  std::optional<std::uint32_t> read_dword(std::string_view key, std::string_view name) const;

  // Both create the key when missing and replace a value of the same name of the other type.
  RegResult<void> write_text(std::string_view key, std::string_view name, std::string_view text) const;
  RegResult<void> write_dword(std::string_view key, std::string_view name, std::uint32_t value) const;
  // Missing values are not an error; a missing key is (no_such_file_or_directory).
  RegResult<void> delete_value(std::string_view key, std::string_view name) const;

 private:
  std::filesystem::path root_;
};

}  // namespace orvel::core::os
