// Parsing for readers that skip the members they do not know without looking into them: such
// a member may repeat its key or hold repeated keys, and the text may nest to a depth of the
// reader's own. The typed readers (Fields, Tagged) still refuse a field or tag given twice.
#pragma once

#include "common/json.hpp"

namespace orvel::common::json {

struct ParseOptions {
  std::size_t max_depth = kMaxDepth;  // levels allowed, the outermost container being level 1
  bool repeated_keys = false;         // keep every member of a repeated key, in text order
};

Result<Value> parse(std::string_view text, const ParseOptions& options);

// read_text with these options.
template <class F>
auto read_text(std::string_view text, const ParseOptions& options, F&& reader) -> std::invoke_result_t<F, const Value&> {
  auto v = parse(text, options);
  if (!v) return std::unexpected(std::move(v).error());
  ConsumingScope scope;
  return reader(*v);
}

}  // namespace orvel::common::json
