/*
 * Carries out file requests on a set of shared folders. Each request is dispatched to an operation
 * that maps its path to a folder and name pieces, opens that folder, and resolves the rest beneath
 * it. Changes also need a writable share and a path inside a folder, and act by leaf name on an
 * open parent directory. An upload spans begin, write and end requests joined by a handle, while
 * reads keep the last file open for the next one. Sharing anew or stopping discards the whole
 * state, including uploads not yet committed.
 */
#include "orvel-core/drive/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "orvel-core/files/fd.hpp"
#include "orvel-core/files/names.hpp"

namespace orvel::core::drive {

using common::DriveErrorKind;
using common::DriveOp;
using common::DriveResult;
using common::FsEntry;
using Error = DriveResult::Error;
using files::Fd;

namespace {

Error error(DriveErrorKind kind, std::string_view text) { return Error{kind, std::string(text)}; }

// An inode number is unique only within its device, so both are compared. The kept reader and the
// folders of uploads stay open, which stops the system from reusing their numbers while they are
// compared.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A path below an open directory, resolved without ever leaving it: a link counts only while
// it leads to a place beneath the directory.
std::expected<Fd, int> open_beneath(int dir, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects a request with stray values, such as a mode when no file is
  // created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN is retried while attempt is below 16, so a lookup that keeps racing is given up after
  // 17 tries. EINTR is retried without a limit.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int e = errno;
    if (e == EINTR) continue;
    // A rename elsewhere on the system raced the lookup.
    if (e == EAGAIN && attempt < 16) continue;
    // The lookup tried to leave the shared folder: to the remote side that place is closed.
    if (e == EXDEV) return std::unexpected(EACCES);
    return std::unexpected(e);
  }
}

// A shared folder opened for one operation, with the place inside it that the request names.
struct Place {
  Fd root;
  std::vector<std::string> pieces;
  // Serves as the key by which read_op recognises its kept file. Files are opened through root and
  // rel(), not through this path.
  std::filesystem::path local;

  // Pieces a and b give "./a/b", and the parent "./a". The leading dot keeps the result usable
  // without pieces, when it names the shared folder itself.
  std::string rel() const {
    std::string out = ".";
    for (const auto& p : pieces) (out += '/') += p;
    return out;
  }
  std::string parent_rel() const {
    std::string out = ".";
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) (out += '/') += pieces[i];
    return out;
  }
  // Needs at least one piece. The operations that use it go through writable_path, which refuses
  // the shared folder itself.
  const std::string& leaf() const { return pieces.back(); }
};

std::expected<Place, int> open_place(const SharedFolder& folder, const DrivePath& path) {
  // The shared folder's own path is the host's choice: links in it are followed.
  const int fd = ::open(folder.path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Place place{Fd(fd), path.pieces, std::filesystem::path(folder.path)};
  for (const auto& p : path.pieces) place.local /= p;
  return place;
}

// Metadata of the named place, links followed while they stay inside.
std::expected<struct stat, int> stat_beneath(int root, const std::string& rel) {
  // O_PATH needs no read permission on the file and does not really open it, so a pipe or device
  // can be examined without side effects.
  auto fd = open_beneath(root, rel, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  return st;
}

FsEntry entry_of(std::string name, const struct stat& st) {
  const bool dir = S_ISDIR(st.st_mode);
  // Folders report size 0, and times before 1970 are reported as 0.
  return FsEntry{std::move(name), dir, dir ? 0 : static_cast<std::uint64_t>(st.st_size),
                 st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0};
}

// Content from `from` to `to`, in the kernel where it can, by reads and writes where it cannot.
bool copy_content(int from, int to) {
  bool kernel = true;
  while (kernel) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // With null offsets the kernel copy advances both file positions, so the plain loop carries on
    // exactly where it stopped, even after a partial copy.
    kernel = false;
  }
  std::vector<std::uint8_t> buffer(1 << 18);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (const int e = files::write_fully(to, buffer.data(), static_cast<std::size_t>(n)); e != 0) {
      // write_fully returns its error code, while copy_op reads errno after a false result.
      errno = e;
      return false;
    }
  }
}

}  // namespace

bool is_valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 4 is needed to include the NUL character; built from the pointer alone,
  // the view would end before it.
  if (name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return false;
  // Names with the partial suffix belong to unfinished uploads. Refusing them keeps those out of
  // listings and out of reach of requests.
  return !name.ends_with(files::kPartialSuffix);
}

std::expected<DrivePath, Error> resolve_drive_path(std::span<const SharedFolder> folders, std::string_view path) {
  std::vector<std::string_view> pieces;
  // Empty pieces are skipped, so "/Docs//a/" yields Docs and a. When the path ends in a slash, at
  // equals path.size(), the last round finds an empty tail, and at moves past the end.
  for (std::size_t at = 0; at <= path.size();) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) pieces.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  DrivePath out;
  if (pieces.empty()) return out;
  std::size_t i = 0;
  while (i < folders.size() && !common::iequals(folders[i].name, pieces[0])) ++i;
  // The first piece only has to match a folder name, in any case of letters; the first match wins.
  if (i == folders.size()) return std::unexpected(error(DriveErrorKind::NotFound, kNoSuchFolder));
  out.folder = i;
  // Taken as the request spelled it: asking for "docs" on a folder shared as "Docs" reports the
  // name "docs".
  out.name = std::string(pieces.back());
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    // This is where ".." is turned away, so the pieces can be joined into a relative path that
    // never climbs.
    if (!is_valid_name(pieces[k])) return std::unexpected(error(DriveErrorKind::NotFound, kNameNotValid));
    out.pieces.emplace_back(pieces[k]);
  }
  out.kind = out.pieces.empty() ? DrivePath::Kind::Folder : DrivePath::Kind::Inside;
  return out;
}

// The kind is what callers can act on; codes not listed become Failed, and the text still
// describes the original code.
Error drive_error(int code) {
  DriveErrorKind kind = DriveErrorKind::Failed;
  switch (code) {
    case ENOENT: kind = DriveErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = DriveErrorKind::Forbidden; break;
    case EEXIST: kind = DriveErrorKind::Exists; break;
    case ENOTEMPTY: kind = DriveErrorKind::Conflict; break;
    default: break;
  }
  return Error{kind, files::os_error_text(code)};
}

struct DriveWorkerState::Shares {
  struct Reader {
    std::filesystem::path local;
    Fd file;
    Identity id;
  };
  struct WriteFile {
    Fd dir;  // the folder of the file, held so that the commit lands where the write began
    // Compared by begin_write_op to spot a second upload to the same name through another path.
    Identity dir_id;
    std::string leaf;
    std::string partial_leaf;  // empty while the file has no name (the usual case)
    Fd file;

    // What was written goes: an unnamed file with its last descriptor, a named one by name.
    void drop() {
      file.reset();
      if (!partial_leaf.empty()) ::unlinkat(dir.get(), partial_leaf.c_str(), 0);
    }
  };

  std::vector<SharedFolder> folders;
  std::optional<Reader> reader;
  std::map<std::uint32_t, WriteFile> writes;
  std::uint32_t next_handle = 1;
  bool writable = false;

  // WriteFile does not clean up by itself, so a partial file that has a name would stay on disk
  // without this call.
  ~Shares() { close_files(); }

  void close_files() {
    for (auto& [handle, w] : writes) w.drop();
    writes.clear();
    reader.reset();
  }

  std::expected<DrivePath, Error> resolve(std::string_view path) const { return resolve_drive_path(folders, path); }

  std::expected<DrivePath, Error> writable_path(std::string_view path) const {
    // Tested before the path is looked at, so a read-only share gives the same answer whether or
    // not the place exists.
    if (!writable) return std::unexpected(error(DriveErrorKind::Forbidden, kReadOnly));
    auto p = resolve(path);
    if (!p) return p;
    if (p->kind != DrivePath::Kind::Inside) return std::unexpected(error(DriveErrorKind::Forbidden, kShareItself));
    return p;
  }

  std::expected<Place, Error> place(const DrivePath& path) const {
    // The index is valid only for a path that names a folder, so callers deal with the root first.
    auto opened = open_place(folders[path.folder], path);
    if (!opened) return std::unexpected(drive_error(opened.error()));
    return std::move(*opened);
  }

  // The folder that holds the named place.
  static std::expected<Fd, Error> parent(const Place& place) {
    auto fd = open_beneath(place.root.get(), place.parent_rel(), O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(drive_error(fd.error()));
    return std::move(*fd);
  }

  // Nothing when the name is free or may be replaced.
  static std::optional<Error> check_destination(int dir, const std::string& leaf, bool overwrite,
                                                struct stat* found = nullptr) {
    struct stat st {};
    // Any failure counts as a free name, leaving the later rename to report a real problem. Links
    // are not followed: a link to a folder is judged as a link and may be replaced, whereas a real
    // folder is refused even with overwrite.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!overwrite) return error(DriveErrorKind::Exists, kDestinationExists);
    if (S_ISDIR(st.st_mode)) return error(DriveErrorKind::Exists, kDestinationFolder);
    if (found) *found = st;
    return std::nullopt;
  }

  DriveResult stat_op(const DriveOp::Stat& op) {
    auto path = resolve(op.path);
    if (!path) return path.error();
    if (path->kind == DrivePath::Kind::Root) return DriveResult::Entry{FsEntry{"", true, 0, 0}};
    auto p = place(*path);
    if (!p) return p.error();
    struct stat st {};
    if (path->kind == DrivePath::Kind::Folder) {
      if (::fstat(p->root.get(), &st) != 0) return drive_error(errno);
    } else {
      auto found = stat_beneath(p->root.get(), p->rel());
      if (!found) return drive_error(found.error());
      st = *found;
    }
    return DriveResult::Entry{entry_of(path->name, st)};
  }

  std::vector<FsEntry> list_shares() const {
    std::vector<FsEntry> out;
    for (const auto& f : folders) out.push_back(FsEntry{f.name, true, 0, 0});
    return out;
  }

  std::expected<std::vector<FsEntry>, int> list_directory(const Place& p, std::size_t max_entries) const {
    auto dir = open_beneath(p.root.get(), p.rel(), O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    DIR* d = ::fdopendir(dir->get());
    if (d == nullptr) return std::unexpected(errno);
    // After a successful fdopendir the stream owns the descriptor and closedir closes it.
    // Releasing it earlier would leak it when fdopendir fails.
    dir->release();
    std::vector<FsEntry> out;
    const std::string base = p.rel() + "/";
    std::size_t seen = 0;
    while (seen < max_entries) {
      const dirent* ent = ::readdir(d);
      if (ent == nullptr) break;
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      // Counts names examined, not entries returned, so the limit also bounds the work. With a
      // limit of 3 and one dangling link among the first three names, two entries come back.
      ++seen;
      struct stat st {};
      // A file deleted since readdir reported it is left out rather than failing the whole
      // listing.
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // What the link leads to, as long as that lies inside the shared folder.
        auto target = stat_beneath(p.root.get(), base + ent->d_name);
        if (!target) continue;
        st = *target;
      }
      out.push_back(entry_of(common::to_valid_utf8(name), st));
    }
    ::closedir(d);
    return out;
  }

  DriveResult list_op(const DriveOp::List& op, const DriveLimits& limits) {
    auto path = resolve(op.path);
    if (!path) return path.error();
    if (path->kind == DrivePath::Kind::Root) return DriveResult::Entries{list_shares()};
    auto p = place(*path);
    if (!p) return p.error();
    auto entries = list_directory(*p, limits.max_entries);
    if (!entries) {
      // Tells a missing place from one that exists but cannot be listed, such as a plain file,
      // which is reported as Forbidden.
      const bool exists = stat_beneath(p->root.get(), p->rel()).has_value();
      return Error{exists ? DriveErrorKind::Forbidden : DriveErrorKind::NotFound, files::os_error_text(entries.error())};
    }
    // Drops names that resolve_drive_path would refuse in a request, unfinished uploads among
    // them.
    std::erase_if(*entries, [](const FsEntry& e) { return !is_valid_name(e.name); });
    files::sort_entries(*entries);
    return DriveResult::Entries{std::move(*entries)};
  }

  DriveResult read_op(const DriveOp::Read& op, const DriveLimits& limits) {
    auto path = resolve(op.path);
    if (!path) return path.error();
    if (path->kind == DrivePath::Kind::Root) return error(DriveErrorKind::Forbidden, kIsFolder);
    auto p = place(*path);
    if (!p) return p.error();
    // The kept file serves only while the path still names it: a program that saved by
    // renaming a new file over it has put other bytes under that name.
    bool reuse = false;
    if (reader && reader->local == p->local) {
      auto now = stat_beneath(p->root.get(), p->rel());
      reuse = now && identity_of(*now) == reader->id;
    }
    if (!reuse) {
      // Never wait for a writer when the name is a pipe.
      auto file = open_beneath(p->root.get(), p->rel(), O_RDONLY | O_NONBLOCK);
      if (!file) return drive_error(file.error());
      struct stat st {};
      if (::fstat(file->get(), &st) != 0) return drive_error(errno);
      if (S_ISDIR(st.st_mode)) return error(DriveErrorKind::Forbidden, kIsFolder);
      // Replaced only after the new file has passed the checks; a failed open leaves the earlier
      // reader in place.
      reader = Reader{p->local, std::move(*file), identity_of(st)};
    }
    const std::size_t len = std::min<std::size_t>(op.len, limits.max_read);
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (op.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      reader.reset();
      return drive_error(EINVAL);
    }
    common::Bytes data(len, 0);
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(reader->file.get(), data.data() + got, len - got, static_cast<off_t>(op.offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        reader.reset();
        return drive_error(e);
      }
      // The end of the file is not an error: the reply is just shorter, and empty when the offset
      // lies at or past the end.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return DriveResult::Data{std::move(data)};
  }

  DriveResult begin_write_op(const DriveOp::BeginWrite& op, const DriveLimits& limits) {
    auto path = writable_path(op.path);
    if (!path) return path.error();
    if (writes.size() >= limits.max_writes) return error(DriveErrorKind::Failed, kTooManyWrites);
    auto p = place(*path);
    if (!p) return p.error();
    // A failed lookup is fine here, since the file usually does not exist yet. Only an existing
    // folder is refused.
    if (auto st = stat_beneath(p->root.get(), p->rel()); st && S_ISDIR(st->st_mode))
      return error(DriveErrorKind::Forbidden, kIsFolder);
    auto dir = parent(*p);
    if (!dir) return dir.error();
    struct stat dst {};
    if (::fstat(dir->get(), &dst) != 0) return drive_error(errno);
    // One name reached by two share paths (two shares of one folder, a linked folder) is
    // still one partial file.
    for (const auto& [h, w] : writes)
      if (w.dir_id == identity_of(dst) && w.leaf == p->leaf())
        return error(DriveErrorKind::Conflict, kAlreadyBeingWritten);
    std::string partial_leaf = p->leaf() + std::string(files::kPartialSuffix);
    // A stale partial file, or whatever was planted under its name, goes.
    ::unlinkat(dir->get(), partial_leaf.c_str(), 0);
    // The upload has no name until it is committed, so however this process ends, nothing of it
    // stays behind. Where the file system cannot do that, a partial file is created afresh, so
    // that neither a link nor another file's data is ever written through.
    int fd = ::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      partial_leaf.clear();
    } else {
      // These two codes mean that unnamed files are not supported, EISDIR coming from kernels that
      // do not know the flag. Anything else is a real failure.
      if (errno != EOPNOTSUPP && errno != EISDIR) return drive_error(errno);
      fd = ::openat(dir->get(), partial_leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return drive_error(errno);
    }
    std::uint32_t handle = next_handle;
    while (handle == 0 || writes.contains(handle)) ++handle;
    // Handle 0 is never given out. After 4294967295 the sum wraps to 0 and numbering resumes at 1,
    // with the loop above skipping handles still in use.
    next_handle = handle + 1 == 0 ? 1 : handle + 1;
    writes.emplace(handle, WriteFile{std::move(*dir), identity_of(dst), p->leaf(), std::move(partial_leaf), Fd(fd)});
    return DriveResult::Handle{handle};
  }

  DriveResult write_op(const DriveOp::Write& op) {
    auto it = writes.find(op.handle);
    if (it == writes.end()) return error(DriveErrorKind::Failed, kNotBeingWritten);
    // Data goes in at the file's current position, so writes must arrive in order. A failure
    // leaves the upload open until it is ended.
    if (const int e = files::write_fully(it->second.file.get(), op.data.data(), op.data.size()); e != 0)
      return drive_error(e);
    return DriveResult::Done{};
  }

  DriveResult end_write_op(const DriveOp::EndWrite& op) {
    // The entry leaves the map first, so the handle is dead whatever follows, and every path below
    // must either commit the file or remove it.
    auto node = writes.extract(op.handle);
    if (node.empty()) return error(DriveErrorKind::Failed, kNotBeingWritten);
    auto& w = node.mapped();
    if (!op.commit) {
      w.drop();
      return DriveResult::Done{};
    }
    // The data has to reach the disk before the rename, or a crash could leave the final name on a
    // file with missing content.
    if (::fsync(w.file.get()) != 0) {
      const int e = errno;
      w.drop();
      return drive_error(e);
    }
    if (w.partial_leaf.empty()) {
      if (const int e = name_unnamed(w); e != 0) {
        w.drop();
        return drive_error(e);
      }
    }
    w.file.reset();
    reader.reset();
    // A rename within one folder replaces an existing file in a single step, so readers see the
    // old content or the new, never a mix. A link at the target is itself replaced.
    if (::renameat(w.dir.get(), w.partial_leaf.c_str(), w.dir.get(), w.leaf.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(w.dir.get(), w.partial_leaf.c_str(), 0);
      return drive_error(e);
    }
    return DriveResult::Done{};
  }

  // Gives an unnamed upload a hidden name beside its target, for the rename that commits it.
  static int name_unnamed(WriteFile& w) {
    const std::string fd_path = fmt::format("/proc/self/fd/{}", w.file.get());
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::array<std::uint8_t, 6> tag{};
      common::random_bytes(tag);
      // Six random bytes give twelve hex digits: leaf a.txt and bytes 1 to 6 make
      // "a.txt.010203040506" plus the suffix, which is_valid_name rejects, so it stays hidden.
      const std::string name = fmt::format("{}.{:02x}{}", w.leaf, fmt::join(tag, ""), files::kPartialSuffix);
      // By the descriptor itself where the process may, else through its entry in /proc. A
      // link never replaces a name, so nothing planted there is written through.
      int rc = ::linkat(w.file.get(), "", w.dir.get(), name.c_str(), AT_EMPTY_PATH);
      if (rc != 0 && (errno == ENOENT || errno == EPERM))
        rc = ::linkat(AT_FDCWD, fd_path.c_str(), w.dir.get(), name.c_str(), AT_SYMLINK_FOLLOW);
      if (rc == 0) {
        // From here on both the committing rename and drop() find the file by this name.
        w.partial_leaf = name;
        return 0;
      }
      // Only a name collision is worth another tag; after eight of them the caller gets EEXIST.
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  DriveResult mkdir_op(const DriveOp::Mkdir& op) {
    auto path = writable_path(op.path);
    if (!path) return path.error();
    auto p = place(*path);
    if (!p) return p.error();
    auto dir = parent(*p);
    if (!dir) return dir.error();
    // Creates one level only, so the parent must exist. The process umask narrows the mode.
    if (::mkdirat(dir->get(), p->leaf().c_str(), 0777) != 0) return drive_error(errno);
    return DriveResult::Done{};
  }

  DriveResult delete_op(const DriveOp::Delete& op) {
    auto path = writable_path(op.path);
    if (!path) return path.error();
    // An open descriptor would keep the space of a deleted file in use.
    reader.reset();
    auto p = place(*path);
    if (!p) return p.error();
    auto dir = parent(*p);
    if (!dir) return dir.error();
    struct stat st {};
    if (::fstatat(dir->get(), p->leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return drive_error(errno);
    if (S_ISDIR(st.st_mode)) {
      // Removes only an empty folder. Some file systems report a full one as EEXIST, which
      // drive_error would present as Exists instead of Conflict.
      if (::unlinkat(dir->get(), p->leaf().c_str(), AT_REMOVEDIR) != 0)
        return drive_error(errno == EEXIST ? ENOTEMPTY : errno);
    } else if (::unlinkat(dir->get(), p->leaf().c_str(), 0) != 0) {
      return drive_error(errno);
    }
    return DriveResult::Done{};
  }

  DriveResult move_op(const DriveOp::Move& op) {
    auto from = writable_path(op.from);
    if (!from) return from.error();
    auto to = writable_path(op.to);
    if (!to) return to.error();
    reader.reset();
    auto fp = place(*from);
    if (!fp) return fp.error();
    auto from_dir = parent(*fp);
    if (!from_dir) return from_dir.error();
    struct stat st {};
    // Links are not followed, so a link is moved as itself, and a missing source is reported
    // before the destination is examined.
    if (::fstatat(from_dir->get(), fp->leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return drive_error(errno);
    auto tp = place(*to);
    if (!tp) return tp.error();
    auto to_dir = parent(*tp);
    if (!to_dir) return to_dir.error();
    // Gives the caller a clear reason up front, and with overwrite it also keeps an existing
    // folder from being replaced.
    if (auto refused = check_destination(to_dir->get(), tp->leaf(), op.overwrite)) return *refused;
    // Without overwrite the kernel keeps the name free to the end: no check-then-replace race.
    const int rc = op.overwrite
                       ? ::renameat(from_dir->get(), fp->leaf().c_str(), to_dir->get(), tp->leaf().c_str())
                       : ::renameat2(from_dir->get(), fp->leaf().c_str(), to_dir->get(), tp->leaf().c_str(),
                                     RENAME_NOREPLACE);
    if (rc != 0) return drive_error(errno);
    return DriveResult::Done{};
  }

  DriveResult copy_op(const DriveOp::Copy& op) {
    auto from = resolve(op.from);
    if (!from) return from.error();
    if (from->kind == DrivePath::Kind::Root) return error(DriveErrorKind::Forbidden, kFoldersNotCopied);
    auto to = writable_path(op.to);
    if (!to) return to.error();
    auto fp = place(*from);
    if (!fp) return fp.error();
    // Links are followed here, so copying a link copies the content it leads to. O_NONBLOCK keeps
    // the open from waiting on a pipe before its type is known.
    auto source = open_beneath(fp->root.get(), fp->rel(), O_RDONLY | O_NONBLOCK);
    if (!source) return drive_error(source.error());
    struct stat st {};
    if (::fstat(source->get(), &st) != 0) return drive_error(errno);
    if (S_ISDIR(st.st_mode)) return error(DriveErrorKind::Forbidden, kFoldersNotCopied);
    // A pipe or a device has no end to copy up to.
    if (!S_ISREG(st.st_mode)) return error(DriveErrorKind::Forbidden, kNotRegularFile);
    auto tp = place(*to);
    if (!tp) return tp.error();
    auto to_dir = parent(*tp);
    if (!to_dir) return to_dir.error();
    struct stat existing {};
    // Zero stands for "nothing there": check_destination fills the structure only when it finds
    // something that may be replaced.
    existing.st_ino = 0;
    if (auto refused = check_destination(to_dir->get(), tp->leaf(), op.overwrite, &existing)) return *refused;
    // Comparing identities also catches the same file reached by another path or a hard link.
    if (existing.st_ino != 0 && identity_of(existing) == identity_of(st))
      return error(DriveErrorKind::Conflict, kCopyOntoItself);
    // The copy is made under a hidden name and renamed into place, so a link at the destination
    // is replaced rather than written through.
    std::array<std::uint8_t, 6> tag{};
    common::random_bytes(tag);
    // The format supplies a dot in place of the suffix's first character, which substr(1) drops.
    const std::string temp = fmt::format("{}.{:02x}.{}", tp->leaf(), fmt::join(tag, ""),
                                         files::kPartialSuffix.substr(1));
    // Only the owner may open the copy while it is being filled; the source's mode is applied once
    // the content is complete.
    Fd out(::openat(to_dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return drive_error(errno);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    int rc = 0;
    // The order matters: writing can clear set-user-ID bits and moves the modification time, so
    // mode and times follow the content. The first failing step stops the chain and leaves its
    // code in errno.
    if (!copy_content(source->get(), out.get()) || ::fchmod(out.get(), st.st_mode & 07777) != 0 ||
        ::futimens(out.get(), times) != 0)
      rc = errno;
    out.reset();
    if (rc == 0) {
      // Without overwrite, a name that appeared during the copy makes the rename fail with EEXIST,
      // and the temporary file is then removed.
      const int renamed = op.overwrite ? ::renameat(to_dir->get(), temp.c_str(), to_dir->get(), tp->leaf().c_str())
                                       : ::renameat2(to_dir->get(), temp.c_str(), to_dir->get(),
                                                     tp->leaf().c_str(), RENAME_NOREPLACE);
      if (renamed != 0) rc = errno;
    }
    if (rc != 0) {
      ::unlinkat(to_dir->get(), temp.c_str(), 0);
      return drive_error(rc);
    }
    return DriveResult::Done{};
  }
};

DriveWorkerState::DriveWorkerState(DriveLimits limits) : limits_(limits) {}
DriveWorkerState::~DriveWorkerState() = default;

void DriveWorkerState::share(std::vector<SharedFolder> folders, bool writable) {
  // The old state goes first, which removes its unfinished uploads before the new folders are in
  // use. Handle numbering then starts again at 1.
  shares_.reset();
  shares_ = std::make_unique<Shares>();
  shares_->folders = std::move(folders);
  shares_->writable = writable;
}

void DriveWorkerState::stop() { shares_.reset(); }

// Nothing here takes a lock, so calls must not overlap with one another or with share and stop.
DriveResult DriveWorkerState::run(const DriveOp& op) {
  if (!shares_) return error(DriveErrorKind::Forbidden, kNothingShared);
  auto& s = *shares_;
  return std::visit(
      [&](const auto& o) -> DriveResult {
        using T = std::decay_t<decltype(o)>;
        // The branch is picked at compile time from the request type. A new type needs its own
        // branch ahead of the last, which passes whatever remains to copy_op.
        if constexpr (std::is_same_v<T, DriveOp::Stat>) return s.stat_op(o);
        else if constexpr (std::is_same_v<T, DriveOp::List>) return s.list_op(o, limits_);
        else if constexpr (std::is_same_v<T, DriveOp::Read>) return s.read_op(o, limits_);
        else if constexpr (std::is_same_v<T, DriveOp::BeginWrite>) return s.begin_write_op(o, limits_);
        else if constexpr (std::is_same_v<T, DriveOp::Write>) return s.write_op(o);
        else if constexpr (std::is_same_v<T, DriveOp::EndWrite>) return s.end_write_op(o);
        else if constexpr (std::is_same_v<T, DriveOp::Mkdir>) return s.mkdir_op(o);
        else if constexpr (std::is_same_v<T, DriveOp::Delete>) return s.delete_op(o);
        else if constexpr (std::is_same_v<T, DriveOp::Move>) return s.move_op(o);
        else return s.copy_op(o);
      },
      op.value);
}

}  // namespace orvel::core::drive
