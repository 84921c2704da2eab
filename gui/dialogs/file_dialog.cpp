/*
 * Gets one path from the user through a helper outside the process: first the desktop portal over
 * D-Bus, then the zenity program. Each desktop request starts afresh. run_portal opens its own bus
 * connection, sends the call and waits for a signal; if it returns nothing, run_zenity spawns a
 * child and reads its standard output. Both reduce the outcome to the same answer, which is a
 * path, an empty optional for a cancel, or an error text. The calling thread blocks throughout.
 * The scripted service skips all of this and hands out queued answers.
 */
#include "gui/dialogs/file_dialog.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

extern char** environ;

namespace zelvik::gui::dialogs {
namespace {

// A chosen path is short; anything longer is not an answer we trust.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// The slash lets a file name be appended directly: "/home/a" becomes "/home/a/", so adding "x"
// gives "/home/a/x" and not "/home/ax".
std::string folder_text(const std::filesystem::path& folder) {
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// The proposed name stays a name: a folder part in it would move the dialog elsewhere.
std::string plain_file_name(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

class DesktopFileDialog final : public FileDialogService {
 public:
  explicit DesktopFileDialog(core::EnvLookup env) : env_(std::move(env)) {}
  FileDialogAnswer ask(const FileDialogRequest& request) override {
    // An empty optional means the portal gave no answer, so zenity may try. A cancel or a failure
    // is an answer and returns here; otherwise a user who cancelled would face a second dialog.
    if (auto answer = run_portal(request, env_)) return *answer;
    return run_zenity(request);
  }

 private:
  core::EnvLookup env_;
};

// ---- the portal over the session bus ----

struct ConnectionCloser {
  // The connection is private, and libdbus requires such a connection to be closed before its last
  // reference is dropped, so the order matters.
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Frees the error text on every return path of run_portal, which passes one object to several
// calls. libdbus wants an error initialised first and still unset when it is passed in.
struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e); }
};

// Writes one key and its typed value into an options dictionary. Containers must be closed
// innermost first, before the parent is written to again. `signature` has to describe exactly what
// `write_value` appends, since the receiver reads the value by it.
void append_variant(DBusMessageIter* dict, const char* key, auto&& write_value,
                    const char* signature) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  write_value(&variant);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

void append_string_option(DBusMessageIter* dict, const char* key, const std::string& value) {
  append_variant(
      dict, key,
      [&](DBusMessageIter* v) {
        const char* text = value.c_str();
        dbus_message_iter_append_basic(v, DBUS_TYPE_STRING, &text);
      },
      "s");
}

void append_bool_option(DBusMessageIter* dict, const char* key, bool value) {
  append_variant(
      dict, key,
      [&](DBusMessageIter* v) {
        // dbus_bool_t is 32 bits wide; given the address of a C++ bool, libdbus would read beyond
        // it.
        dbus_bool_t b = value ? TRUE : FALSE;
        dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &b);
      },
      "b");
}

// Folders travel as NUL-terminated bytes.
void append_bytes_option(DBusMessageIter* dict, const char* key, const std::string& value) {
  append_variant(
      dict, key,
      [&](DBusMessageIter* v) {
        DBusMessageIter array;
        dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "y", &array);
        // The terminator is part of the data: "/a" travels as three bytes, the last one zero.
        const std::string bytes = value + '\0';
        const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
        dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, int(bytes.size()));
        dbus_message_iter_close_container(v, &array);
      },
      "ay");
}

// Builds an array with a single filter, a struct of its name and its (kind, pattern) pairs.
// {"Configs", {"*.ocio", "*.OCIO"}} becomes [("Configs", [(0, "*.ocio"), (0, "*.OCIO")])].
void append_filter_option(DBusMessageIter* dict, const FileDialogFilter& filter) {
  append_variant(
      dict, "filters",
      [&](DBusMessageIter* v) {
        DBusMessageIter filters, one, patterns, pattern;
        dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "(sa(us))", &filters);
        dbus_message_iter_open_container(&filters, DBUS_TYPE_STRUCT, nullptr, &one);
        const char* name = filter.name.c_str();
        dbus_message_iter_append_basic(&one, DBUS_TYPE_STRING, &name);
        dbus_message_iter_open_container(&one, DBUS_TYPE_ARRAY, "(us)", &patterns);
        for (const auto& glob : filter.patterns) {
          dbus_message_iter_open_container(&patterns, DBUS_TYPE_STRUCT, nullptr, &pattern);
          dbus_uint32_t kind = 0;  // a glob pattern
          const char* text = glob.c_str();
          dbus_message_iter_append_basic(&pattern, DBUS_TYPE_UINT32, &kind);
          dbus_message_iter_append_basic(&pattern, DBUS_TYPE_STRING, &text);
          dbus_message_iter_close_container(&patterns, &pattern);
        }
        dbus_message_iter_close_container(&one, &patterns);
        dbus_message_iter_close_container(&filters, &one);
        dbus_message_iter_close_container(v, &filters);
      },
      "a(sa(us))");
}

// The first "uris" entry of a Response's results.
std::optional<std::string> first_uri(DBusMessageIter* results) {
  // Each level's type is checked before it is entered, because the content comes from another
  // process and libdbus must not be asked to read a value as the wrong type.
  if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return std::nullopt;
  DBusMessageIter dict;
  dbus_message_iter_recurse(results, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant, uris;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING)
      dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    if (key != nullptr && std::strcmp(key, "uris") == 0 &&
        dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&entry, &variant);
      if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) return std::nullopt;
      dbus_message_iter_recurse(&variant, &uris);
      if (dbus_message_iter_get_arg_type(&uris) != DBUS_TYPE_STRING) return std::nullopt;
      const char* uri = nullptr;
      dbus_message_iter_get_basic(&uris, &uri);
      return std::string(uri);
    }
    dbus_message_iter_next(&dict);
  }
  return std::nullopt;
}

// Letters and digits only, since the token becomes the last element of a D-Bus object path.
std::string request_token() {
  std::random_device device;
  return "zelvik" + std::to_string(device());
}

}  // namespace

std::unique_ptr<FileDialogService> make_desktop_file_dialog(core::EnvLookup env) {
  return std::make_unique<DesktopFileDialog>(std::move(env));
}

// Records the request before looking for an answer, so one that finds the queue empty is
// remembered too. Each answer is used once, oldest first.
FileDialogAnswer ScriptedFileDialog::ask(const FileDialogRequest& request) {
  requests_.push_back(request);
  if (answers_.empty()) return std::optional<std::filesystem::path>{};
  FileDialogAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::vector<std::string> zenity_arguments(const FileDialogRequest& request,
                                          const std::string& program) {
  std::vector<std::string> args{program, "--file-selection"};
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  switch (request.kind) {
    case FileDialogKind::ChooseFolder:
      args.push_back("--directory");
      break;
    case FileDialogKind::SaveFile:
      args.push_back("--save");
      break;
    case FileDialogKind::OpenFile:
      break;
  }
  // Folder and proposed name share one option. Saving "x" from "/home/a" gives
  // "--filename=/home/a/x", a folder choice gives just the folder, and with neither the option is
  // left out.
  std::string start;
  if (request.start_folder) start = folder_text(*request.start_folder);
  if (request.kind == FileDialogKind::SaveFile) start += plain_file_name(request.file_name);
  if (!start.empty()) args.push_back("--filename=" + start);
  if (request.filter && request.kind != FileDialogKind::ChooseFolder) {
    std::string filter = "--file-filter=" + request.filter->name + " |";
    for (const auto& pattern : request.filter->patterns) filter += " " + pattern;
    args.push_back(filter);
  }
  return args;
}

// Spawns the program with its standard output on a pipe, reads to the end, then reaps it and turns
// the exit status into an answer. Reading comes before waiting, because a child blocked on a full
// pipe would never exit.
FileDialogAnswer run_zenity(const FileDialogRequest& request, const std::string& program) {
  const auto args = zenity_arguments(request, program);
  for (const auto& arg : args) {
    if (has_nul(arg))
      return std::unexpected(std::string("the dialog request holds a NUL character"));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in order. Only descriptor 1 leads back here, and the dup2
  // must precede the closing of descriptors from 3 up, where the pipe's own end normally sits.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours (channel ends, sockets) reaches the helper.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed right after this; while it stayed open, the read loop would
  // never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    if (spawned == ENOENT || spawned == EACCES)
      return std::unexpected(std::string(kNoFileDialogText));
    return std::unexpected(std::string("zenity: ") + std::strerror(spawned));
  }

  std::string output;
  bool too_long = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Checked before appending, so `output` never grows past 65536 bytes; exactly that many are
    // still accepted.
    if (output.size() + std::size_t(n) > kMaxAnswerBytes) {
      too_long = true;
      break;  // closing the pipe ends a helper that keeps writing
    }
    output.append(buffer, std::size_t(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Comes before the status checks: a helper cut off by the closed pipe may have died of SIGPIPE
  // and would otherwise be reported as stopping abnormally.
  if (too_long) return std::unexpected(std::string("zenity gave an answer that is too long"));
  if (!WIFEXITED(status)) return std::unexpected(std::string("zenity stopped abnormally"));
  if (WEXITSTATUS(status) == 1) return std::optional<std::filesystem::path>{};
  if (WEXITSTATUS(status) != 0) {
    return std::unexpected("zenity failed with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (output.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::filesystem::path(output));
}

std::optional<std::filesystem::path> path_from_file_uri(const std::string& uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = uri.substr(scheme.size());
  // "file://localhost/..." and "file:///..." are both local.
  if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Two digits must follow. In "/bad%2" the percent sign is at index 4 and the size is 6, so 4 +
    // 2 >= 6 refuses it before `rest[i + 2]` is read.
    if (i + 2 >= rest.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    // -1 marks a character that is no hex digit. %00 is refused too, because a NUL would cut the
    // path short in a system call.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    path += char(hi * 16 + lo);
    i += 2;
  }
  return std::filesystem::path(path);
}

// The portal answers in two parts: the method reply names a request object, and the user's choice
// follows as a Response signal from that object. A failure up to the method reply returns nothing,
// which lets zenity take over. After it every outcome is returned as an answer, so that no second
// dialog opens.
std::optional<FileDialogAnswer> run_portal(const FileDialogRequest& request,
                                           const core::EnvLookup& env) {
  const auto address = env("DBUS_SESSION_BUS_ADDRESS");
  if (!address || address->empty()) return std::nullopt;
  for (const auto* text : {&request.title, &request.file_name}) {
    if (has_nul(*text)) return std::nullopt;
  }

  Error error;
  // A private connection is not shared with other libdbus users in the process, so the messages
  // popped below are not taken from them.
  Connection connection(dbus_connection_open_private(address->c_str(), &error.e));
  if (!connection) return std::nullopt;
  if (!dbus_bus_register(connection.get(), &error.e)) return std::nullopt;
  // With this off, a lost bus ends the wait loop and becomes an error answer instead of letting
  // libdbus exit the process.
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);

  // The request object's path is known before the call, so the answer cannot be missed.
  std::string sender = dbus_bus_get_unique_name(connection.get());
  // Object path elements allow neither a colon nor a dot, so the unique name ":1.42" becomes
  // "1_42".
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string token = request_token();
  std::string expected_path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  const std::string rule =
      "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" +
      expected_path + "'";
  // Passing an error object makes this call wait for the bus's verdict, so the rule is in place
  // before the dialog is requested.
  dbus_bus_add_match(connection.get(), rule.c_str(), &error.e);
  if (error.set()) return std::nullopt;

  // Folders go through the OpenFile method too; the "directory" option below makes the difference.
  const char* method = request.kind == FileDialogKind::SaveFile ? "SaveFile" : "OpenFile";
  Message call(dbus_message_new_method_call("org.freedesktop.portal.Desktop",
                                            "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.FileChooser", method));
  if (!call) return std::nullopt;
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call.get(), &args);
  const char* parent = "";
  const char* title = request.title.c_str();
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  append_string_option(&dict, "handle_token", token);
  append_bool_option(&dict, "modal", true);
  if (request.kind == FileDialogKind::ChooseFolder) append_bool_option(&dict, "directory", true);
  if (request.kind == FileDialogKind::SaveFile && !request.file_name.empty()) {
    append_string_option(&dict, "current_name", plain_file_name(request.file_name));
  }
  if (request.start_folder)
    append_bytes_option(&dict, "current_folder", request.start_folder->string());
  if (request.filter && request.kind != FileDialogKind::ChooseFolder)
    append_filter_option(&dict, *request.filter);
  dbus_message_iter_close_container(&args, &dict);

  // The limit of 5000 ms covers only the method reply, not the time the user takes to choose.
  Message reply(
      dbus_connection_send_with_reply_and_block(connection.get(), call.get(), 5000, &error.e));
  if (!reply) return std::nullopt;  // no portal on this bus (or it would not answer)
  const char* handle = nullptr;
  if (dbus_message_get_args(reply.get(), &error.e, DBUS_TYPE_OBJECT_PATH, &handle,
                            DBUS_TYPE_INVALID) &&
      handle != nullptr && expected_path != handle) {
    // Older portals choose their own path.
    expected_path = handle;
    const std::string other =
        "type='signal',interface='org.freedesktop.portal.Request',member='Response',"
        "path='" +
        expected_path + "'";
    dbus_bus_add_match(connection.get(), other.c_str(), nullptr);
  }

  // The user answers when they like; the bus closing ends the wait.
  while (dbus_connection_read_write(connection.get(), -1)) {
    // One read can bring in several messages, so the queue is emptied before blocking again.
    for (;;) {
      Message message(dbus_connection_pop_message(connection.get()));
      if (!message) break;
      if (!dbus_message_is_signal(message.get(), "org.freedesktop.portal.Request", "Response"))
        continue;
      const char* path = dbus_message_get_path(message.get());
      if (path == nullptr || expected_path != path) continue;
      DBusMessageIter it;
      if (!dbus_message_iter_init(message.get(), &it) ||
          dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) {
        return FileDialogAnswer(std::unexpected(std::string("the portal's answer is malformed")));
      }
      dbus_uint32_t response = 2;
      dbus_message_iter_get_basic(&it, &response);
      // The code decides first: 0 carries a choice, 1 is a cancel, other values are failures. The
      // results are read only for 0, and a choice without a URI counts as a cancel.
      if (response == 1) return FileDialogAnswer(std::optional<std::filesystem::path>{});
      if (response != 0)
        return FileDialogAnswer(std::unexpected(std::string("the portal's dialog failed")));
      dbus_message_iter_next(&it);
      const auto uri = first_uri(&it);
      if (!uri) return FileDialogAnswer(std::optional<std::filesystem::path>{});
      auto path_of_uri = path_from_file_uri(*uri);
      if (!path_of_uri)
        return FileDialogAnswer(std::unexpected("the portal chose no local file: " + *uri));
      return FileDialogAnswer(std::optional<std::filesystem::path>(std::move(*path_of_uri)));
    }
  }
  return FileDialogAnswer(
      std::unexpected(std::string("the session bus closed before the dialog answered")));
}

}  // namespace zelvik::gui::dialogs
