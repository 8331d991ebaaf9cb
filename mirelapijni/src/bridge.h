// The process-wide state of the Java bridge: the folders to load the
// messaging library from, the loader that loads it once with the seven entry
// points, the Java classes and constants it needs, and the registry of API
// objects by the small integer ids Java knows them by.
//
// Locks: one bridge mutex (a Kordo::CMutex) guards the loader, the path list
// and the registry, and nothing else: no call into an API object, and no
// entry function of the library apart from those the loader makes, runs
// under it. A call into an API object leases the object's registry entry,
// which counts the calls in flight; destroyApi takes the id out of the
// registry under the mutex, then, without it, waits until no call is in
// flight, destroys the object and deletes its callback adapter. So a Java
// callback that calls a native never waits for a thread that waits for it,
// and a callback never reaches a deleted adapter.
//
// Lifetime: the state lives from the bridge's load to its unload; the
// messaging library, once loaded, is never unloaded, and API objects still
// registered at unload are left to the process's end.
#pragma once

#include <jni.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "conversions.h"

class CMirelApi;
class CMirelApiEventManager;

namespace mirelapijni {

class MirelApiEventManagerInstance;

// The file name of the messaging library in each folder given to setDllPath.
inline constexpr const char* kMirelApiFileName = "libMirelApi.so";

// The seven entry points the loader looks up.
struct EntryPoints {
    int (*createThreadPool)(int poolSize, int* pool) = nullptr;
    int (*destroyThreadPool)(int pool) = nullptr;
    int (*setTraceFunction)(void (*callback)(int, const char*, const char*)) = nullptr;  // never called
    int (*setTraceLevel)(int level) = nullptr;
    int (*createApi)(int pool, CMirelApiEventManager* eventManager, CMirelApi** api) = nullptr;
    int (*destroyApi)(CMirelApi* api) = nullptr;
    int (*getVersion)(char* version, char* date, char* time, unsigned size) = nullptr;
};

// What the natives need once the loader has run.
struct Loaded {
    bool ok = false;  // the library, the six entry points called, the classes and constants were found
    EntryPoints entry;
    jclass stringClass = nullptr;  // global references, kept for the life of the process
    jclass replyClass = nullptr;
    JavaConstants java;
};

// Replaces the folder list; no effect once the loader has run. Entries that
// are null, empty or not absolute are skipped.
void SetLibraryFolders(std::vector<std::string> folders);

// Runs the loader once (on the calling Java thread) and returns its outcome.
// A Java exception raised by a failed class or field lookup is left pending.
const Loaded& Load(JNIEnv* env);

// The loader's outcome without running it or taking the mutex (not loaded,
// with the native codes, before it ran).
const Loaded& Current();

// One registered API object and the calls into it in flight.
struct ApiEntry {
    CMirelApi* api = nullptr;
    MirelApiEventManagerInstance* adapter = nullptr;
    std::mutex lock;  // guards inFlight
    std::condition_variable idle;
    int inFlight = 0;
};

// A call's hold on a registered API object: while it exists, destroyApi
// waits before it destroys the object. Empty when the id is not registered.
class ApiLease {
public:
    explicit ApiLease(int id);
    ~ApiLease();
    ApiLease(const ApiLease&) = delete;
    ApiLease& operator=(const ApiLease&) = delete;

    explicit operator bool() const { return m_entry != nullptr; }
    CMirelApi* api() const { return m_entry->api; }

private:
    ApiEntry* m_entry = nullptr;
};

// Files the object and its adapter under the next id and returns that id.
int RegisterApi(CMirelApi* api, MirelApiEventManagerInstance* adapter);

// Takes the id out of the registry and hands its entry to the caller, who
// must wait for the calls in flight (WaitIdle) before destroying the object;
// null when the id is not registered.
ApiEntry* UnregisterApi(int id);
void WaitIdle(ApiEntry& entry);

}  // namespace mirelapijni
