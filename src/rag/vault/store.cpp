#include "rag/vault/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "rag/vault/mime_sniff.hpp"
#include "rag/vault/rag_error.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"

namespace nolva::rag::vault {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunk = 65536;

[[noreturn]] void throw_errno() {
  throw RagError::io(std::error_code(errno, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close_checked() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw_errno();
  }

 private:
  int fd_;
};

Fd open_read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno();
  return Fd(fd);
}

// Reads up to `n` bytes; fewer only at the end of the file.
std::size_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno();
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (put == 0) throw RagError::io(std::make_error_code(std::errc::io_error));
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string hex() {
    std::array<unsigned char, 32> md{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

struct Placement {
  std::string rel_path;
  fs::path final_path;
};

Placement place(const fs::path& root, const std::string& hash,
                const std::optional<std::string>& ext) {
  std::string prefix = hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(root / "blobs" / prefix, ec);
  if (ec) throw RagError::io(ec);
  std::string name = ext ? fmt::format("{}.{}", hash, *ext) : hash;
  std::string rel = fmt::format("blobs/{}/{}", prefix, name);
  return {rel, root / rel};
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes a staging sibling through `fill`, syncs it and renames it onto
// `final_path`. The staging name is HASH.<random>.tmp beside the final file, so
// two writers of the same content never share a half-written file; whatever
// fails, the staging file is removed.
template <class Fill>
void publish(const fs::path& final_path, const std::string& hash, Fill&& fill) {
  fs::path staging =
      final_path.parent_path() / fmt::format("{}.{}.tmp", hash, util::uuid_v4().substr(0, 8));
  try {
    Fd out(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) throw_errno();
    fill(out.get());
    if (::fsync(out.get()) != 0) throw_errno();
    out.close_checked();
    if (::rename(staging.c_str(), final_path.c_str()) != 0) throw_errno();
  } catch (...) {
    ::unlink(staging.c_str());
    throw;
  }
  sync_dir(final_path.parent_path());
}

std::optional<std::string> sniff_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  std::array<char, kSniffBytes> head{};
  std::size_t got = 0;
  try {
    got = read_some(fd, head.data(), head.size());
  } catch (const RagError&) {
    return std::nullopt;
  }
  return sniff_mime(std::string_view(head.data(), got));
}

const char* mime_for_extension(std::string_view ext) {
  if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> blob_extension(std::string_view ext) {
  if (ext.empty()) return std::nullopt;
  std::string out;
  for (char c : ext) {
    auto u = static_cast<unsigned char>(c);
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) {
      return std::nullopt;
    }
    out += static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
  }
  return out;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

BlobStore::BlobStore(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::create_directories(root_ / "blobs", ec);
  if (ec) throw RagError::io(ec);
}

BlobInfo BlobStore::ingest_file(const fs::path& source, std::string_view name_hint) const {
  std::string buf(kChunk, '\0');
  auto hash_source = [&](const std::function<void(std::string_view)>& sink) {
    Fd in = open_read(source);
    Sha256 sha;
    uint64_t size = 0;
    for (;;) {
      std::size_t got = read_some(in.get(), buf.data(), buf.size());
      if (got == 0) break;
      std::string_view chunk(buf.data(), got);
      sha.update(chunk);
      size += got;
      if (sink) sink(chunk);
    }
    return std::pair{sha.hex(), size};
  };

  auto [hash, size] = hash_source(nullptr);
  auto ext = name_extension(name_hint).and_then(blob_extension);
  Placement at = place(root_, hash, ext);
  if (!metadata_readable(at.final_path)) {
    publish(at.final_path, hash, [&](int out) {
      // The copy is hashed again: a source that changed after the first pass
      // must not be published under a digest that is not its own.
      auto [copied_hash, copied_size] = hash_source([&](std::string_view c) { write_all(out, c); });
      if (copied_hash != hash || copied_size != size) {
        throw RagError(RagError::Kind::Io, "source changed while it was being stored");
      }
    });
  }
  return {hash, at.rel_path, size, sniff_file(at.final_path)};
}

BlobInfo BlobStore::ingest_bytes(std::string_view bytes, std::string_view extension_hint) const {
  std::string hash = util::sha256_hex(bytes);
  auto ext = blob_extension(extension_hint);
  Placement at = place(root_, hash, ext);
  if (!metadata_readable(at.final_path)) {
    publish(at.final_path, hash, [&](int out) { write_all(out, bytes); });
  }
  auto mime = sniff_mime(bytes.substr(0, kSniffBytes));
  if (!mime && ext) mime = mime_for_extension(*ext);
  return {hash, at.rel_path, bytes.size(), std::move(mime)};
}

fs::path BlobStore::resolve(std::string_view rel) const {
  // blobs/XX/<64 hex>[.ext] and nothing else.
  auto bad = [&] { return RagError::invalid_input(fmt::format("not a blob path: {}", rel)); };
  if (rel.size() < 9 || rel.substr(0, 6) != "blobs/" || rel[8] != '/') throw bad();
  std::string_view prefix = rel.substr(6, 2);
  std::string_view name = rel.substr(9);
  std::string_view digest = name.substr(0, name.find('.'));
  if (!is_hex_digest(digest) || digest.substr(0, 2) != prefix) throw bad();
  if (digest.size() != name.size()) {
    std::string_view ext = name.substr(65);
    if (blob_extension(ext) != std::optional<std::string>(ext)) throw bad();
  }
  return root_ / rel;
}

void BlobStore::delete_blob(std::string_view rel_path) const {
  fs::path p = resolve(rel_path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (::unlink(p.c_str()) != 0) throw_errno();
}

}  // namespace nolva::rag::vault
