/*
 * Turns asset references into identifiers, then identifiers into bytes and parsed layers. An
 * identifier is either a plain file path or "package[entry]" for a file inside a zip package.
 * AssetStore::resolve maps a reference and the identifier of the referring layer to an identifier
 * that exists, and load takes such an identifier and returns the parsed layer. Both reach packages
 * through AssetStore::package, which reads an archive from disk once and keeps it in memory.
 * Errors travel as strings in std::expected, and the store remembers them just like successes.
 */
#include "platform/usd/assets.hpp"

#include <zip.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelvik::usd {
namespace {

// Layers and package entries larger than this are refused rather than read.
constexpr std::uint64_t kMaxAssetBytes = 1ull << 31;
// Deflate codes at most 258 bytes in a little over 2 bits: no stream inflates beyond about
// 1032 times its size (plus a few bytes for the smallest streams).
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 1024;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The zip source borrows the bytes without copying them, so the vector must outlive the returned
// handle. The 0 passed as freep keeps libzip from freeing them.
std::expected<std::unique_ptr<zip_t, ZipCloser>, std::string> open_zip(
    const std::vector<std::uint8_t>& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(msg);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!z) {
    // The text belongs to the error object, so it is copied before zip_error_fini. The source is
    // freed here because libzip takes ownership only when the open succeeds.
    std::string msg = zip_error_strerror(&error);
    zip_source_free(src);
    zip_error_fini(&error);
    return std::unexpected("not a valid package: " + msg);
  }
  zip_error_fini(&error);
  return std::unique_ptr<zip_t, ZipCloser>(z);
}

// Splits "pkg.usdz[inner]" into its package path and entry.
bool split_package_path(std::string_view id, std::string& pkg, std::string& entry) {
  if (!id.ends_with("]")) return false;
  const auto open = id.find('[');
  if (open == std::string_view::npos) return false;
  pkg = std::string(id.substr(0, open));
  // The 2 accounts for both brackets: "p.usdz[a.usd]" has 13 characters with '[' at 6, so the
  // entry takes 13 - 6 - 2 = 5, "a.usd".
  entry = std::string(id.substr(open + 1, id.size() - open - 2));
  return true;
}

// Keeps the trailing slash, so a relative path can be appended directly; a path without a slash
// gives "", which leaves the appended path unchanged.
std::string dirname_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash + 1));
}

bool is_package_file(std::string_view path) {
  return path.ends_with(".usdz");
}

}  // namespace

// Works on the text alone and never consults the file system, so symbolic links are not followed.
// Empty and "." parts vanish: "a//./b/" becomes "a/b".
std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with("/");
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels the part before it unless that is itself a kept "..". With nothing to
      // cancel, a relative path keeps it ("a/../../b" gives "../b") and an absolute one drops it
      // ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    if (out.size() + n > kMaxAssetBytes) {
      std::fclose(f);
      return std::unexpected(fmt::format("{} is too large", path));
    }
    out.insert(out.end(), buf, buf + n);
  }
  // fread returns 0 both at end of file and on error; ferror tells them apart and must run before
  // the stream is closed.
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return std::unexpected(fmt::format("cannot read {}", path));
  return out;
}

// Names are collected in archive order, which resolve relies on when it takes the first entry as
// the root layer. The bytes sit behind a shared pointer, since read opens the archive again from
// them.
std::expected<Package, std::string> Package::from_bytes(std::vector<std::uint8_t> bytes) {
  Package p;
  p.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  auto z = open_zip(*p.bytes_);
  if (!z) return std::unexpected(z.error());
  const zip_int64_t n = zip_get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) return std::unexpected("package entry without a name");
    p.names_.emplace_back(name);
  }
  return p;
}

bool Package::contains(std::string_view name) const {
  for (const auto& n : names_)
    if (n == name) return true;
  return false;
}

// Opens its own handle on each call, so no libzip state is kept between reads.
std::expected<std::vector<std::uint8_t>, std::string> Package::read(std::string_view name) const {
  auto z = open_zip(*bytes_);
  if (!z) return std::unexpected(z.error());
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(z->get(), key.c_str(), 0);
  if (index < 0) return std::unexpected(fmt::format("no entry {} in package", key));
  zip_stat_t st;
  zip_stat_init(&st);
  constexpr auto kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
  if (zip_stat_index(z->get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      (st.valid & kNeeded) != kNeeded)
    return std::unexpected(fmt::format("cannot read package entry {}", key));
  // The directory's sizes are only claims: they are checked against what this archive can
  // hold before anything is read, and the entry grows only with the bytes that really come.
  const std::uint64_t archive = bytes_->size();
  // Besides catching a false claim, this bounds comp_size by the real archive size before it is
  // multiplied by the deflate ratio below.
  if (st.comp_size > archive)
    return std::unexpected(fmt::format(
        "package entry {} is damaged: its directory announces {} stored bytes in a package of {}",
        key, st.comp_size, archive));
  if (st.comp_method == ZIP_CM_STORE) {
    if (st.size != st.comp_size)
      return std::unexpected(
          fmt::format("package entry {} is damaged: its directory announces {} bytes for {} stored "
                      "uncompressed",
                      key, st.size, st.comp_size));
  } else if (st.comp_method == ZIP_CM_DEFLATE) {
    // For example, 10 compressed bytes may announce at most 10 * 1032 + 1024 = 11344 bytes.
    if (st.size > st.comp_size * kMaxDeflateRatio + kDeflateSlack)
      return std::unexpected(
          fmt::format("package entry {} is damaged: its directory announces {} bytes, more than {} "
                      "compressed bytes can hold",
                      key, st.size, st.comp_size));
  } else {
    return std::unexpected(fmt::format(
        "package entry {} uses an unsupported compression method ({})", key, st.comp_method));
  }
  if (st.size > kMaxAssetBytes) return std::unexpected(fmt::format("entry {} is too large", key));
  zip_file_t* f = zip_fopen_index(z->get(), static_cast<zip_uint64_t>(index), 0);
  if (!f)
    return std::unexpected(
        fmt::format("cannot open package entry {}: {}", key, zip_strerror(z->get())));
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[65536];
  bool failed = false;
  while (true) {
    const zip_int64_t n = zip_fread(f, chunk, sizeof chunk);
    if (n < 0) failed = true;
    if (n <= 0) break;
    // Stops as soon as the data outgrows the announced size, so memory use stays within the limit
    // checked above.
    if (out.size() + static_cast<std::uint64_t>(n) > st.size) {
      failed = true;
      break;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  zip_fclose(f);
  // The size comparison also catches an entry that ends early without a read error.
  if (failed || out.size() != st.size)
    return std::unexpected(fmt::format("package entry {} is damaged", key));
  return out;
}

// The outcome is cached under the exact path, failures included, so a package that could not be
// read is not tried again by this store. Packages are held by unique_ptr, so the returned pointer
// stays valid when the map moves its elements.
std::expected<const Package*, std::string> AssetStore::package(const std::string& path) {
  auto it = packages_.find(path);
  if (it == packages_.end()) {
    auto bytes = read_file(path);
    std::expected<std::unique_ptr<Package>, std::string> entry = std::unexpected(std::string());
    if (!bytes) {
      entry = std::unexpected(bytes.error());
    } else if (auto p = Package::from_bytes(std::move(*bytes)); p) {
      entry = std::make_unique<Package>(std::move(*p));
    } else {
      entry = std::unexpected(p.error());
    }
    it = packages_.emplace(path, std::move(entry)).first;
  }
  if (!it->second) return std::unexpected(it->second.error());
  return it->second->get();
}

// Asking about a package entry loads the whole package into the cache, while a plain path is
// checked on disk each time.
bool AssetStore::exists(const std::string& id) {
  std::string pkg, entry;
  if (split_package_path(id, pkg, entry)) {
    auto p = package(pkg);
    return p && (*p)->contains(entry);
  }
  struct stat st;
  // Only regular files count, so a directory does not resolve.
  return ::stat(id.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Tries the forms in a fixed order: relative to an entry of the anchor's package, explicit
// "package[entry]", absolute, beside the anchor, then the search directories. The first three
// return at once, found or not.
std::optional<std::string> AssetStore::resolve(std::string_view asset, std::string_view anchor) {
  if (asset.empty()) return std::nullopt;
  auto finish = [&](std::string id) -> std::optional<std::string> {
    if (!exists(id)) return std::nullopt;
    // A package stands for its first entry, the root layer.
    if (is_package_file(id) && id.find('[') == std::string::npos) {
      auto p = package(id);
      if (!p || (*p)->entries().empty()) return std::nullopt;
      return id + "[" + (*p)->entries().front() + "]";
    }
    return id;
  };
  std::string pkg, entry;
  const bool in_package = split_package_path(anchor, pkg, entry);
  const bool absolute = asset.starts_with("/");
  if (in_package && !absolute) {
    // Package-relative paths name entries of the same package.
    const std::string inner = normalize_path(dirname_of(entry) + std::string(asset));
    return finish(pkg + "[" + inner + "]");
  }
  std::string explicit_pkg, explicit_entry;
  if (split_package_path(asset, explicit_pkg, explicit_entry)) {
    auto outer = resolve(explicit_pkg, anchor);
    if (!outer) return std::nullopt;
    std::string opkg, oentry;
    // Resolving a bare ".usdz" path returns it with its first entry attached, so that entry is
    // stripped before the requested one is added.
    const std::string base = split_package_path(*outer, opkg, oentry) ? opkg : *outer;
    return finish(base + "[" + normalize_path(explicit_entry) + "]");
  }
  if (absolute) return finish(normalize_path(asset));
  const std::string base = in_package ? dirname_of(pkg) : dirname_of(anchor);
  // A leading "./" or "../" ties the asset to the anchor's directory, so the search directories
  // are skipped.
  const bool anchored = asset.starts_with("./") || asset.starts_with("../");
  if (auto id = finish(normalize_path(base + std::string(asset)))) return id;
  if (!anchored) {
    for (const auto& dir : search_) {
      if (auto id = finish(normalize_path(dir + "/" + std::string(asset)))) return id;
    }
  }
  return std::nullopt;
}

// Caches by the identifier text, failures included, so two spellings of one file are parsed
// separately. The returned layer is owned by the store.
std::expected<const Layer*, std::string> AssetStore::load(const std::string& id) {
  auto it = layers_.find(id);
  if (it == layers_.end()) {
    std::expected<std::vector<std::uint8_t>, std::string> bytes = std::unexpected(std::string());
    std::string pkg, entry;
    if (split_package_path(id, pkg, entry)) {
      auto p = package(pkg);
      if (p)
        bytes = (*p)->read(entry);
      else
        bytes = std::unexpected(p.error());
    } else {
      bytes = read_file(id);
    }
    std::expected<std::unique_ptr<Layer>, std::string> result = std::unexpected(std::string());
    if (!bytes) {
      result = std::unexpected(bytes.error());
    } else if (auto layer = parse_layer(*bytes, id); layer) {
      result = std::make_unique<Layer>(std::move(*layer));
    } else {
      result = std::unexpected(layer.error());
    }
    it = layers_.emplace(id, std::move(result)).first;
  }
  if (!it->second) return std::unexpected(it->second.error());
  return it->second->get();
}

}  // namespace zelvik::usd
