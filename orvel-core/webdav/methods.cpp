/*
 * Answers a WebDAV request by turning it into drive calls to a remote controller and writing the
 * HTTP reply on the client's connection. handle_dav_request picks the handler by method and reads
 * small bodies first; PUT reads its own body while forwarding it. Handlers map failed drive
 * results to a status, while GET and PUT keep several calls in flight and take the replies in the
 * order sent. When c.uploads is set, a save passes through it in the order begin, commit,
 * EndWrite, end, so that letting the drive go can tell a save being committed from one still
 * arriving.
 */
#include <deque>

#include <fmt/format.h>
#include <sodium.h>

#include "orvel-core/webdav/connection.hpp"
#include "orvel-core/webdav/representation.hpp"

namespace orvel::core::webdav {

namespace asio = boost::asio;
using common::DriveOp;
using common::DriveResult;

namespace {

// The most bytes asked for in one Read or sent in one Write, and the step in which a body of known
// length is read.
constexpr std::size_t kPiece = 262'144;
// Together with kPiece this limits one transfer to 4 x 262,144 bytes, 1 MiB, in calls not yet
// answered.
constexpr std::size_t kInFlight = 4;
constexpr std::uint64_t kMaxDrainedPut = 16'777'216;
// A listing is flushed once its buffer reaches this size, so a piece may run over by part of one
// response.
constexpr std::size_t kListingPiece = 65'536;

// The first flag turns false when a write to the client fails. The second is true where the answer
// went out whole and the request's body was consumed, so both follow `ok` here.
Outcome written(bool ok) { return Outcome{ok, ok}; }
// For a body that broke off on either side: no status can be sent any more, or none would help,
// though no write has failed.
Outcome unanswered() { return Outcome{true, false}; }

// Null when the result holds another alternative. The pointer refers into `r`, so the result must
// outlive it.
template <class T>
const T* as(const DriveResult& r) {
  return std::get_if<T>(&r.value);
}

bool is_done(const DriveResult& r) { return as<DriveResult::Done>(r) != nullptr; }

DriveResult let_go_result() { return DriveResult{DriveResult::Error{common::DriveErrorKind::Failed, std::string(kLetGo)}}; }

// Names a path once per save attempt: claim_report refuses a path already named, and a successful
// begin clears that mark. The default reason stands when the result is not an Error or its message
// is empty.
void report_failed_upload(const DavConnection& c, const std::string& path, const DriveResult& result) {
  if (c.uploads && !c.uploads->claim_report(path)) return;  // named already
  if (!c.upload_failed) return;
  std::string reason = "the controller did not answer";
  if (const auto* e = as<DriveResult::Error>(result); e && !e->message.empty()) reason = e->message;
  c.upload_failed(path, reason);
}

bool is_error_of(const DriveResult& r, common::DriveErrorKind kind) {
  auto* e = as<DriveResult::Error>(r);
  return e && e->kind == kind;
}

// A file that was not saved leaves no empty stand-in of this drive's that would look saved.
asio::awaitable<void> remove_stand_in(DavConnection& c, const std::string& path) {
  // Taking the mark and testing it are one step, so of two callers only one sends the Delete. The
  // mark is gone even if the Delete fails, and its result does not change the answer to the
  // client.
  if (!c.uploads || !c.uploads->take_placeholder(path)) co_return;
  DriveOp del = DriveOp::Delete{path};
  auto result = co_await call_remote(c.calls, std::move(del), c.answer_limit);
  (void)result;
}

// Sixteen random bytes become 32 hex digits; the width of two keeps leading zeros, so 0x0a gives
// "0a". The text needs no XML escaping in lock_body.
std::string new_lock_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof(bytes));
  std::string out = "opaquelocktoken:";
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

asio::awaitable<Outcome> status_only(DavConnection& c, std::string_view status) {
  auto ok = co_await respond_status(c, status);
  co_return written(ok);
}

asio::awaitable<Outcome> drive_error(DavConnection& c, const DriveResult& r) {
  auto ok = co_await respond_drive_error(c, r);
  co_return written(ok);
}

asio::awaitable<Outcome> handle_options(DavConnection& c) {
  HeaderList headers{{"DAV", "1, 2"},
                     {"MS-Author-Via", "DAV"},
                     {"Allow", "OPTIONS, PROPFIND, GET, HEAD, PUT, DELETE, MKCOL, MOVE, COPY, LOCK, UNLOCK, PROPPATCH"}};
  std::string_view empty;
  auto ok = co_await write_dav_response(c, "200 OK", headers, empty);
  co_return written(ok);
}

// Stats the path first, then lists one level unless the depth is "0"; a missing depth lists as
// well. Both drive calls finish before a byte is written, so their failures can still be answered
// with a status.
asio::awaitable<Outcome> handle_propfind(DavConnection& c, const DavRequest& r, const std::string& path) {
  DriveOp stat = DriveOp::Stat{path};
  auto result = co_await call_remote(c.calls, std::move(stat), c.answer_limit);
  auto* e = as<DriveResult::Entry>(result);
  if (!e) co_return co_await drive_error(c, result);
  const auto self = e->entry;
  std::optional<DriveResult> listed;
  // Points into `listed`, which therefore has to stay alive and unchanged until the last response
  // is formed.
  const std::vector<common::FsEntry>* children = nullptr;
  if (self.is_dir && r.depth != std::optional<std::string>("0")) {
    DriveOp list = DriveOp::List{path};
    listed = co_await call_remote(c.calls, std::move(list), c.answer_limit);
    auto* entries = as<DriveResult::Entries>(*listed);
    if (!entries) co_return co_await drive_error(c, *listed);
    // An honest controller never lists more; a larger answer is refused before any of it is
    // formed, and let go at once.
    if (entries->entries.size() > kMaxListingEntries) {
      listed.reset();
      co_return co_await status_only(c, "500 Internal Server Error");
    }
    children = &entries->entries;
  }
  // Trailing slashes go so that joining adds exactly one: "/docs/" and child "a" give "/docs/a",
  // and "/" gives "/a".
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const auto self_href = dav_href(c.token, path, self.is_dir);
  const std::size_t count = 1 + (children ? children->size() : 0);
  // Index 0 is the path itself and i is child i - 1. It only appends, and both passes must get the
  // same bytes from it or Content-Length would not match the body.
  auto form = [&](std::size_t i, std::string& out) {
    if (i == 0) return append_multistatus_response(out, self_href, &self);
    const auto& child = (*children)[i - 1];
    append_multistatus_response(out, dav_href(c.token, parent + "/" + child.name, child.is_dir), &child);
  };
  // The document is never held whole: each response is formed once to count its length and
  // again to be written, in pieces of a fixed size.
  std::uint64_t length = multistatus_open().size() + multistatus_close().size();
  // First pass: the buffer is cleared for each response, so only its size is kept.
  std::string piece;
  for (std::size_t i = 0; i < count; ++i) {
    piece.clear();
    form(i, piece);
    length += piece.size();
  }
  piece = fmt::format("HTTP/1.1 207 Multi-Status\r\nContent-Length: {}\r\nContent-Type: application/xml; charset=utf-8\r\n\r\n",
                      length);
  piece += multistatus_open();
  // Second pass: the buffer already holds the head and the opening tag, and responses pile up in
  // it until it is worth a write. What remains goes out with the closing tag.
  for (std::size_t i = 0; i < count; ++i) {
    form(i, piece);
    if (piece.size() < kListingPiece) continue;
    if (!co_await write_raw(c, piece)) co_return Outcome{false, false};
    piece.clear();
  }
  piece += multistatus_close();
  auto ok = co_await write_raw(c, piece);
  co_return written(ok);
}

// Takes size and times from Stat, sends the head, then streams the range. HEAD shares all of it up
// to the head, so both methods announce the same length and tag.
asio::awaitable<Outcome> handle_get(DavConnection& c, const DavRequest& r, const std::string& path, bool head_only) {
  DriveOp stat = DriveOp::Stat{path};
  auto result = co_await call_remote(c.calls, std::move(stat), c.answer_limit);
  auto* e = as<DriveResult::Entry>(result);
  if (!e) co_return co_await drive_error(c, result);
  const auto entry = e->entry;
  if (entry.is_dir) co_return co_await status_only(c, "405 Method Not Allowed");
  ByteRange range{0, entry.size};
  std::string_view status = "200 OK";
  // Whatever parse_range refuses gets 416 with the file's size, so the client can ask again within
  // it.
  if (r.range) {
    auto parsed = parse_range(*r.range, entry.size);
    if (!parsed) {
      HeaderList headers{{"Content-Range", fmt::format("bytes */{}", entry.size)}};
      std::string_view empty;
      auto ok = co_await write_dav_response(c, "416 Range Not Satisfiable", headers, empty);
      co_return written(ok);
    }
    range = *parsed;
    status = "206 Partial Content";
  }
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n"
      "Last-Modified: {}\r\nETag: {}\r\n",
      status, range.end - range.start, format_http_date(entry.modified), entity_tag(entry));
  // The range's end is exclusive but the header's is inclusive: 0 to 500 of 1,000 bytes is sent as
  // "bytes 0-499/1000" with Content-Length 500.
  if (r.range) {
    auto last = range.end == 0 ? 0 : range.end - 1;
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", range.start, last, entry.size);
  }
  head += "\r\n";
  if (!co_await write_raw(c, head)) co_return Outcome{false, false};
  if (head_only) co_return Outcome{true, true};

  // Each entry pairs the length asked for with its pending reply. Taking replies from the front
  // keeps the file's bytes in order however they arrive.
  std::deque<std::pair<std::size_t, ReplyHandle>> queue;
  auto position = range.start;
  for (;;) {
    // Tops the queue up before each wait. A range of 600,000 bytes becomes reads of 262,144,
    // 262,144 and 75,712.
    while (queue.size() < kInFlight && position < range.end) {
      auto len = static_cast<std::size_t>(std::min<std::uint64_t>(range.end - position, kPiece));
      DriveOp read = DriveOp::Read{path, position, static_cast<std::uint32_t>(len)};
      auto handle = co_await send_drive_call(c.calls, std::move(read));
      queue.emplace_back(len, std::move(handle));
      position += len;
    }
    // The loop above leaves the queue empty only when the whole range was asked for, so everything
    // has been sent. An empty file gets here without a Read.
    if (queue.empty()) co_return Outcome{true, true};
    auto [len, handle] = std::move(queue.front());
    queue.pop_front();
    auto piece = co_await await_drive_reply(handle, c.answer_limit);
    auto* data = as<DriveResult::Data>(piece);
    // The length was promised in the head, so a failed or short read, as when the file shrank
    // after Stat, can only end the body early.
    if (!data || data->data.size() != len) co_return unanswered();  // the client sees a short body
    std::string_view bytes(reinterpret_cast<const char*>(data->data.data()), data->data.size());
    if (!co_await write_raw(c, bytes)) co_return Outcome{false, false};
  }
}

// Refuses a PUT on a read-only drive. A small body of known length is read off first so the
// connection can carry the next request; otherwise the 403 goes out at once and the second flag is
// false, since unread body bytes may follow.
asio::awaitable<Outcome> put_read_only(DavConnection& c, const DavRequest& r) {
  // Draining first would make a client that waits for 100 Continue wait for nothing.
  if (r.expect_continue || r.chunked || !r.content_length || *r.content_length > kMaxDrainedPut) {
    auto ok = co_await respond_status(c, "403 Forbidden");
    co_return Outcome{ok, false};
  }
  auto left = *r.content_length;
  while (left > 0) {
    auto n = std::min<std::uint64_t>(left, kPiece);
    auto piece = co_await read_exact_body(c, n);
    if (!piece) co_return unanswered();
    left -= n;
  }
  co_return co_await status_only(c, "403 Forbidden");
}

// Streams the body to the controller as numbered writes on one handle would be: in order, a few in
// flight. `complete` says the body arrived whole and `ok` that nothing on the drive's side failed;
// the file is kept only when both hold.
asio::awaitable<Outcome> handle_put(DavConnection& c, const DavRequest& r, const std::string& path) {
  if (!c.writable) co_return co_await put_read_only(c, r);
  if (!r.content_length && !r.chunked) {
    auto ok = co_await respond_status(c, "411 Length Required");
    co_return Outcome{ok, false};
  }
  // A drive that was let go takes no more saves: the file is named as not saved at once.
  if (c.uploads && !c.uploads->begin(path)) {
    co_await remove_stand_in(c, path);
    report_failed_upload(c, path, let_go_result());
    auto ok = co_await respond_status(c, "500 Internal Server Error");
    co_return Outcome{ok, false};
  }
  // The handle is opened before 100 Continue is sent, so a client that waits for it learns of a
  // refusal without sending the body.
  DriveOp begin = DriveOp::BeginWrite{path};
  auto begun = co_await call_remote(c.calls, std::move(begin), c.answer_limit);
  auto* h = as<DriveResult::Handle>(begun);
  if (!h) {
    // Undoes the count from begin; false because commit never ran.
    if (c.uploads) c.uploads->end(path, false);
    co_await remove_stand_in(c, path);
    report_failed_upload(c, path, begun);
    auto ok = co_await respond_drive_error(c, begun);
    co_return Outcome{ok, false};
  }
  const auto handle = h->handle;
  if (r.expect_continue) {
    std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_raw(c, interim)) co_return Outcome{false, false};
  }

  bool ok = true;
  bool complete = false;
  std::optional<DriveResult> failure;  // the first failed write's answer
  std::deque<ReplyHandle> queue;
  std::uint64_t left = r.chunked ? 0 : *r.content_length;
  std::uint64_t body_bytes = 0;
  // Leaves with `complete` false when the body breaks off, and with true at the last chunk or when
  // `left` reaches 0.
  for (;;) {
    std::optional<common::Bytes> piece;
    if (r.chunked) {
      auto chunk = co_await next_body_chunk(c);
      if (!chunk) break;
      if (std::holds_alternative<BodyEnd>(*chunk)) {
        complete = true;
        break;
      }
      piece = std::move(std::get<common::Bytes>(*chunk));
    } else {
      if (left == 0) {
        complete = true;
        break;
      }
      auto n = std::min<std::uint64_t>(left, kPiece);
      piece = co_await read_exact_body(c, n);
      if (!piece) break;
      left -= n;
    }
    // Checked for each piece, so a long upload stops sending writes soon after the drive is let
    // go.
    if (ok && c.uploads && c.uploads->let_go()) {
      ok = false;
      failure = let_go_result();
    }
    body_bytes += piece->size();
    if (!ok) continue;  // a failed write: the rest of the body is read and dropped
    // A piece above kPiece is split, and the oldest reply is awaited only when kInFlight writes
    // are pending. That wait is what slows the client down to the controller's pace.
    for (std::size_t at = 0; at < piece->size(); at += kPiece) {
      if (queue.size() == kInFlight) {
        auto oldest = std::move(queue.front());
        queue.pop_front();
        auto result = co_await await_drive_reply(oldest, c.answer_limit);
        if (!is_done(result)) {
          ok = false;
          // Keeps the first cause; later writes may fail merely because of it.
          if (!failure) failure = std::move(result);
        }
      }
      if (!ok) break;
      auto end = std::min(piece->size(), at + kPiece);
      common::Bytes part(piece->begin() + static_cast<std::ptrdiff_t>(at),
                         piece->begin() + static_cast<std::ptrdiff_t>(end));
      DriveOp write = DriveOp::Write{handle, std::move(part)};
      auto reply = co_await send_drive_call(c.calls, std::move(write));
      queue.push_back(std::move(reply));
    }
  }
  // Every outstanding write has to be answered before the file may be committed, since any of them
  // can still turn `ok` false.
  if (complete) {
    while (!queue.empty()) {
      auto oldest = std::move(queue.front());
      queue.pop_front();
      auto result = co_await await_drive_reply(oldest, c.answer_limit);
      if (!is_done(result)) {
        ok = false;
        if (!failure) failure = std::move(result);
      }
    }
  } else {
    // The save is lost anyway, so the replies are dropped without waiting for them.
    queue.clear();
  }
  // A drive let go meanwhile keeps what the controller had: nothing half saved is committed.
  bool committed = false;
  if (complete && ok && c.uploads) {
    // Must come before EndWrite: once commit succeeds, a let-go counts this save as being
    // committed; if the let-go came first, commit fails and EndWrite is told false.
    committed = c.uploads->commit(path, body_bytes == 0);
    if (!committed) {
      ok = false;
      failure = let_go_result();
    }
  }
  // Sent for failed and broken-off bodies too, with false, so the handle is ended either way.
  DriveOp end_write = DriveOp::EndWrite{handle, complete && ok};
  auto ended = co_await call_remote(c.calls, std::move(end_write), c.answer_limit);
  const bool saved = complete && ok && is_done(ended);
  if (c.uploads) {
    // Only after EndWrite is answered, so the save counts as in flight until then. It must pass on
    // what commit returned, or the committing count would drift.
    c.uploads->end(path, committed);
    if (!saved && complete) co_await remove_stand_in(c, path);
  }
  if (!complete) co_return unanswered();
  if (!ok) {
    // `failure` is set here: each place that clears `ok` also fills it.
    report_failed_upload(c, path, *failure);
    co_return co_await status_only(c, "500 Internal Server Error");
  }
  if (saved) co_return co_await status_only(c, "201 Created");
  report_failed_upload(c, path, ended);
  co_return co_await drive_error(c, ended);
}

// Answers with a fresh token that is not stored. For a name that does not exist it creates an
// empty file by a BeginWrite and EndWrite with no Write between them, and answers 201 instead of
// 200.
asio::awaitable<Outcome> handle_lock(DavConnection& c, const std::string& path) {
  if (!c.writable) co_return co_await status_only(c, "403 Forbidden");
  DriveOp stat = DriveOp::Stat{path};
  auto result = co_await call_remote(c.calls, std::move(stat), c.answer_limit);
  std::string_view status;
  if (as<DriveResult::Entry>(result)) {
    status = "200 OK";
  } else if (is_error_of(result, common::DriveErrorKind::NotFound)) {
    DriveOp begin = DriveOp::BeginWrite{path};
    auto begun = co_await call_remote(c.calls, std::move(begin), c.answer_limit);
    auto* h = as<DriveResult::Handle>(begun);
    if (!h) co_return co_await drive_error(c, begun);
    DriveOp end_write = DriveOp::EndWrite{h->handle, true};
    auto ended = co_await call_remote(c.calls, std::move(end_write), c.answer_limit);
    if (!is_done(ended)) co_return co_await drive_error(c, ended);
    // The client saves the file's content later: till then this empty file only stands for it.
    if (c.uploads) c.uploads->placeholder(path);
    status = "201 Created";
  } else {
    co_return co_await drive_error(c, result);
  }
  auto token = new_lock_token();
  auto href = dav_href(c.token, path, false);
  HeaderList headers{{"Content-Type", "application/xml; charset=utf-8"}, {"Lock-Token", "<" + token + ">"}};
  auto body = lock_body(token, href);
  auto ok = co_await write_dav_response(c, status, headers, body);
  co_return written(ok);
}

// The destination goes through the same target parser as a request line and must map under this
// token; if it is missing or does not, 502 is sent and no drive call is made.
asio::awaitable<Outcome> handle_move_copy(DavConnection& c, const DavRequest& r, const std::string& path) {
  std::optional<std::vector<std::string>> segments;
  if (r.destination) segments = parse_request_target(*r.destination);
  auto to = map_destination(segments, c.token);
  if (!to) co_return co_await status_only(c, "502 Bad Gateway");
  DriveOp op;
  if (r.method == "MOVE") {
    op = DriveOp::Move{path, *to, r.overwrite};
  } else {
    op = DriveOp::Copy{path, *to, r.overwrite};
  }
  auto result = co_await call_remote(c.calls, std::move(op), c.answer_limit);
  if (is_done(result)) co_return co_await status_only(c, "201 Created");
  co_return co_await drive_error(c, result);
}

// The caller has already checked that the drive is writable and that the method is one of five, so
// what falls through to the end is MKCOL.
asio::awaitable<Outcome> handle_writing(DavConnection& c, const DavRequest& r, const std::string& path) {
  if (r.method == "MOVE" || r.method == "COPY") co_return co_await handle_move_copy(c, r, path);
  // Reports success without a drive call: no property is stored.
  if (r.method == "PROPPATCH") {
    auto body = proppatch_body(dav_href(c.token, path, false));
    auto ok = co_await respond_multistatus(c, "207 Multi-Status", body);
    co_return written(ok);
  }
  if (r.method == "DELETE") {
    DriveOp del = DriveOp::Delete{path};
    auto result = co_await call_remote(c.calls, std::move(del), c.answer_limit);
    if (is_done(result)) co_return co_await status_only(c, "204 No Content");
    co_return co_await drive_error(c, result);
  }
  // MKCOL
  DriveOp mkdir = DriveOp::Mkdir{path};
  auto result = co_await call_remote(c.calls, std::move(mkdir), c.answer_limit);
  if (is_done(result)) co_return co_await status_only(c, "201 Created");
  // For MKCOL a missing parent is a conflict and an existing name is 405, so these two kinds are
  // mapped before the general error answer.
  if (is_error_of(result, common::DriveErrorKind::NotFound)) co_return co_await status_only(c, "409 Conflict");
  if (is_error_of(result, common::DriveErrorKind::Exists)) co_return co_await status_only(c, "405 Method Not Allowed");
  co_return co_await drive_error(c, result);
}

}  // namespace

// Reads the body before answering, even for unknown methods, so its bytes are not taken for the
// next request. PUT is the exception, as its body may be large.
asio::awaitable<Outcome> handle_dav_request(DavConnection& c, const DavRequest& r) {
  const auto& m = r.method;
  if (m == "OPTIONS") {
    auto body = co_await read_small_body(c, r);
    if (!body) co_return unanswered();
    co_return co_await handle_options(c);
  }
  // No path means the target lies outside the drive. Only PROPFIND on the server root gets a
  // listing there, with a single entry that has no file data; the rest is 404.
  if (!r.path) {
    auto body = co_await read_small_body(c, r);
    if (!body) co_return unanswered();
    if (m == "PROPFIND" && r.target_is_root) {
      std::vector<DavResource> root{DavResource{"/", std::nullopt}};
      auto xml = multistatus_body(root);
      auto ok = co_await respond_multistatus(c, "207 Multi-Status", xml);
      co_return written(ok);
    }
    co_return co_await status_only(c, "404 Not Found");
  }
  const auto& path = *r.path;
  if (m == "PUT") co_return co_await handle_put(c, r, path);
  // Every other method's body is small and read whole before the answer.
  auto body = co_await read_small_body(c, r);
  if (!body) co_return unanswered();
  if (m == "GET" || m == "HEAD") co_return co_await handle_get(c, r, path, m == "HEAD");
  if (m == "PROPFIND") co_return co_await handle_propfind(c, r, path);
  if (m == "LOCK") co_return co_await handle_lock(c, path);
  if (m == "MOVE" || m == "COPY" || m == "MKCOL" || m == "DELETE" || m == "PROPPATCH") {
    if (!c.writable) co_return co_await status_only(c, "403 Forbidden");
    co_return co_await handle_writing(c, r, path);
  }
  if (m == "UNLOCK") co_return co_await status_only(c, "204 No Content");
  co_return co_await status_only(c, "405 Method Not Allowed");
}

}  // namespace orvel::core::webdav
