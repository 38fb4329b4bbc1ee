#include "menubar-app/core/mesh_status.h"

#include <boost/json/monotonic_resource.hpp>
#include <exception>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/json/codec.h"

namespace qv::app {

namespace {

using boost::json::object;
using boost::json::value;

// The member under key, matched exactly; a JSON null counts as absent.
const value* member(const object& obj, std::string_view key) {
  const value* v = obj.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Error missing() { return Error::New("missing"); }

// Reads a text or a bool through the project's codecs (invalid UTF-8 in text becomes U+FFFD).
template <typename T>
Error readPresent(const value& in, T& out, json::Path& path) {
  return json::Codec<T>::Read(in, out, path);
}

template <typename T>
Error required(const object& obj, std::string_view key, T& out, json::Path& path) {
  path.PushKey(key);
  const value* v = member(obj, key);
  if (v == nullptr) return missing();
  QV_RETURN_IF_ERROR(readPresent(*v, out, path));
  path.Pop();
  return {};
}

template <typename T>
Error optional(const object& obj, std::string_view key, std::optional<T>& out, json::Path& path) {
  const value* v = member(obj, key);
  if (v == nullptr) {
    out.reset();
    return {};
  }
  path.PushKey(key);
  QV_RETURN_IF_ERROR(readPresent(*v, out.emplace(), path));
  path.Pop();
  return {};
}

// Absent or null keeps out as it is (the field's default).
template <typename T>
Error defaulted(const object& obj, std::string_view key, T& out, json::Path& path) {
  std::optional<T> v;
  QV_RETURN_IF_ERROR(optional(obj, key, v, path));
  if (v) out = std::move(*v);
  return {};
}

const object* asObject(const value& in, Error& err) {
  const object* obj = in.if_object();
  if (obj == nullptr) err = json::TypeError(in, "object");
  return obj;
}

Error readSelf(const value& in, SelfNode& out, json::Path& path) {
  Error err;
  const object* obj = asObject(in, err);
  if (obj == nullptr) return err;
  QV_RETURN_IF_ERROR(required(*obj, "name", out.name, path));
  QV_RETURN_IF_ERROR(required(*obj, "meshIP", out.meshIP, path));
  return optional(*obj, "role", out.role, path);
}

Error readPeer(const value& in, Peer& out, json::Path& path) {
  Error err;
  const object* obj = asObject(in, err);
  if (obj == nullptr) return err;
  QV_RETURN_IF_ERROR(required(*obj, "name", out.name, path));
  QV_RETURN_IF_ERROR(required(*obj, "meshIP", out.meshIP, path));
  QV_RETURN_IF_ERROR(required(*obj, "role", out.role, path));
  QV_RETURN_IF_ERROR(required(*obj, "online", out.online, path));
  QV_RETURN_IF_ERROR(required(*obj, "pathType", out.pathType, path));
  QV_RETURN_IF_ERROR(optional(*obj, "platform", out.platform, path));
  return optional(*obj, "remoteAccessAllowed", out.remoteAccessAllowed, path);
}

Error readExitClient(const value& in, ExitClient& out, json::Path& path) {
  Error err;
  const object* obj = asObject(in, err);
  if (obj == nullptr) return err;
  QV_RETURN_IF_ERROR(required(*obj, "name", out.name, path));
  QV_RETURN_IF_ERROR(required(*obj, "meshIP", out.meshIP, path));
  QV_RETURN_IF_ERROR(required(*obj, "state", out.state, path));
  QV_RETURN_IF_ERROR(required(*obj, "online", out.online, path));
  return required(*obj, "lastSeen", out.lastSeen, path);
}

// A list that is absent or null reads as empty; every element must decode.
template <typename T>
Error readList(const object& obj, std::string_view key, std::vector<T>& out,
               Error (*readOne)(const value&, T&, json::Path&), json::Path& path) {
  const value* v = member(obj, key);
  if (v == nullptr) return {};
  path.PushKey(key);
  const boost::json::array* arr = v->if_array();
  if (arr == nullptr) return json::TypeError(*v, "array");
  out.resize(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    path.PushIndex(i);
    QV_RETURN_IF_ERROR(readOne((*arr)[i], out[i], path));
    path.Pop();
  }
  path.Pop();
  return {};
}

Error readStatus(const value& in, MeshStatus& out, json::Path& path) {
  Error err;
  const object* obj = asObject(in, err);
  if (obj == nullptr) return err;
  QV_RETURN_IF_ERROR(required(*obj, "state", out.state, path));
  QV_RETURN_IF_ERROR(defaulted(*obj, "enrollmentRequired", out.enrollmentRequired, path));
  path.PushKey("self");
  const value* self = member(*obj, "self");
  if (self == nullptr) return missing();
  QV_RETURN_IF_ERROR(readSelf(*self, out.selfNode, path));
  path.Pop();
  QV_RETURN_IF_ERROR(readList(*obj, "peers", out.peers, &readPeer, path));
  QV_RETURN_IF_ERROR(required(*obj, "activeExit", out.activeExit, path));
  out.selectedExit = out.activeExit;
  QV_RETURN_IF_ERROR(defaulted(*obj, "selectedExit", out.selectedExit, path));
  QV_RETURN_IF_ERROR(defaulted(*obj, "exitTrafficVerified", out.exitTrafficVerified, path));
  QV_RETURN_IF_ERROR(required(*obj, "killSwitch", out.killSwitch, path));
  QV_RETURN_IF_ERROR(optional(*obj, "internetFallback", out.internetFallback, path));
  return readList(*obj, "exitClients", out.exitClients, &readExitClient, path);
}

}  // namespace

Result<MeshStatus> decodeMeshStatus(std::string_view text) {
  if (text.size() > kMaxStatusBytes) {
    return Error::New(
        StrCat("status: answer of ", text.size(), " bytes exceeds ", kMaxStatusBytes));
  }
  try {
    // The tree lives only while it is read.
    boost::json::monotonic_resource arena;
    auto tree = json::Parse(text, boost::json::storage_ptr(&arena));
    if (!tree.ok()) return Wrap(std::move(tree).error(), "status");
    MeshStatus status;
    json::Path path;
    Error err = readStatus(*tree, status, path);
    if (!err.ok()) return Wrap(json::LocateError(std::move(err), path), "status");
    return status;
  } catch (const std::exception& e) {
    return Error::New(std::string("status: ") + e.what());
  }
}

LocalConnectionPhase localConnectionPhase(const std::optional<MeshStatus>& status, bool reachable,
                                          bool locallyEnrolled) {
  // After a failed poll the store keeps the last status, but the daemon is not answering.
  if (!reachable) return LocalConnectionPhase::disconnected;
  if (status && status->enrollmentRequired) return LocalConnectionPhase::enrollment;
  if (!status) {
    return locallyEnrolled ? LocalConnectionPhase::connecting : LocalConnectionPhase::enrollment;
  }
  return status->state == "Running" ? LocalConnectionPhase::connected
                                    : LocalConnectionPhase::connecting;
}

bool shouldShowEnrollment(const std::optional<MeshStatus>& status, bool locallyEnrolled) {
  if (!status) return !locallyEnrolled;
  return status->enrollmentRequired;
}

}  // namespace qv::app
