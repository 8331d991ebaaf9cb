#include "bridge.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "kordo/hash_map.h"
#include "kordo/locks.h"
#include "kordo/map_keys.h"

namespace mirelapijni {

namespace {

// API id (through intptr_t) -> its registry entry; block size 10, 17 buckets.
using ApiMap = Kordo::CHashMap<void*, void*, ApiEntry*, ApiEntry*>;

struct BridgeState {
    BridgeState() : apis(10) { apis.InitBuckets(17, true); }

    Kordo::CMutex mutex;  // the bridge mutex, no log
    std::vector<std::string> libraryPaths;
    // Set, with loaded filled in, once the loader has run; loaded never
    // changes after that, so it is read without the mutex.
    std::atomic<bool> loaderRan{false};
    Loaded loaded;
    ApiMap apis;
    int nextId = 0;
};

// Never destroyed: Java threads and library threads may still call in while
// the process ends, and the JVM does not unload the bridge before that.
BridgeState& State() {
    static BridgeState* state = new BridgeState;
    return *state;
}

void* Key(int id) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(id));
}

template <class Function>
bool LookUp(void* library, const char* name, Function*& function) {
    function = reinterpret_cast<Function*>(::dlsym(library, name));
    return function != nullptr;
}

// Loads the first library that loads, trying the paths in their order.
void* OpenLibrary(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return library;
        }
    }
    return nullptr;
}

bool FindEntryPoints(void* library, EntryPoints& entry) {
    // SetTraceFunction is looked up but never called; its absence does not
    // fail the load.
    LookUp(library, "MirelApi_SetTraceFunction", entry.setTraceFunction);
    bool found = LookUp(library, "MirelApi_CreateThreadPool", entry.createThreadPool);
    found = LookUp(library, "MirelApi_DestroyThreadPool", entry.destroyThreadPool) && found;
    found = LookUp(library, "MirelApi_SetTraceLevel", entry.setTraceLevel) && found;
    found = LookUp(library, "MirelApi_CreateAPI", entry.createApi) && found;
    found = LookUp(library, "MirelApi_DestroyAPI", entry.destroyApi) && found;
    found = LookUp(library, "MirelApi_GetVersion", entry.getVersion) && found;
    return found;
}

jclass GlobalClass(JNIEnv* env, const char* name) {
    LocalRef<jclass> local(env, env->FindClass(name));
    return local.get() != nullptr ? static_cast<jclass>(env->NewGlobalRef(local.get())) : nullptr;
}

// The classes and the 18 constants; stops at the first lookup that fails,
// leaving its exception pending.
bool FindJavaSide(JNIEnv* env, Loaded& loaded) {
    loaded.stringClass = GlobalClass(env, "java/lang/String");
    if (loaded.stringClass == nullptr) {
        return false;
    }
    loaded.replyClass = GlobalClass(env, "com/ostra/mirel/api/JMirelReply");
    if (loaded.replyClass == nullptr) {
        return false;
    }
    LocalRef<jclass> constants(env, env->FindClass("com/ostra/mirel/api/JMirelConstants"));
    if (constants.get() == nullptr) {
        return false;
    }
    JavaConstants values;
    for (const JavaConstantField& constant : kConstantFields) {
        const jfieldID field = env->GetStaticFieldID(constants.get(), constant.name, "I");
        if (field == nullptr) {
            return false;
        }
        values.*constant.member = env->GetStaticIntField(constants.get(), field);
    }
    loaded.java = values;
    return true;
}

}  // namespace

void SetLibraryFolders(std::vector<std::string> folders) {
    BridgeState& state = State();
    std::vector<std::string> paths;
    for (std::string& folder : folders) {
        // Only absolute folders: an empty or relative entry would load from
        // the working directory of the JVM.
        if (!folder.empty() && folder.front() == '/') {
            paths.push_back(std::move(folder) + "/" + kMirelApiFileName);
        }
    }
    Kordo::CMutexGuard guard(state.mutex);
    if (!state.loaderRan.load(std::memory_order_relaxed)) {
        state.libraryPaths = std::move(paths);
    }
}

const Loaded& Load(JNIEnv* env) {
    BridgeState& state = State();
    Kordo::CMutexGuard guard(state.mutex);
    if (state.loaderRan.load(std::memory_order_relaxed)) {
        return state.loaded;
    }
    Loaded loaded;
    void* library = OpenLibrary(state.libraryPaths);
    state.libraryPaths.clear();
    state.libraryPaths.shrink_to_fit();
    const bool entryFound = library != nullptr && FindEntryPoints(library, loaded.entry);
    const bool javaFound = FindJavaSide(env, loaded);
    loaded.ok = entryFound && javaFound;
    state.loaded = loaded;
    state.loaderRan.store(true, std::memory_order_release);
    return state.loaded;
}

const Loaded& Current() {
    static const Loaded notLoaded;
    BridgeState& state = State();
    return state.loaderRan.load(std::memory_order_acquire) ? state.loaded : notLoaded;
}

int RegisterApi(CMirelApi* api, MirelApiEventManagerInstance* adapter) {
    BridgeState& state = State();
    std::unique_ptr<ApiEntry> entry(new (std::nothrow) ApiEntry);
    if (entry == nullptr) {
        return -1;
    }
    entry->api = api;
    entry->adapter = adapter;
    Kordo::CMutexGuard guard(state.mutex);
    const int id = state.nextId;
    if (state.apis.SetAt(Key(id), entry.get()) == nullptr) {
        return -1;
    }
    entry.release();
    ++state.nextId;
    return id;
}

ApiEntry* UnregisterApi(int id) {
    BridgeState& state = State();
    Kordo::CMutexGuard guard(state.mutex);
    ApiEntry* entry = nullptr;
    if (!state.apis.Lookup(Key(id), entry)) {
        return nullptr;
    }
    state.apis.RemoveKey(Key(id));
    return entry;
}

void WaitIdle(ApiEntry& entry) {
    std::unique_lock<std::mutex> lock(entry.lock);
    entry.idle.wait(lock, [&] { return entry.inFlight == 0; });
}

ApiLease::ApiLease(int id) {
    BridgeState& state = State();
    Kordo::CMutexGuard guard(state.mutex);
    ApiEntry* entry = nullptr;
    if (state.apis.Lookup(Key(id), entry)) {
        // Counted under the bridge mutex, so UnregisterApi cannot hand the
        // entry over between the lookup and the count.
        std::lock_guard<std::mutex> count(entry->lock);
        ++entry->inFlight;
        m_entry = entry;
    }
}

ApiLease::~ApiLease() {
    if (m_entry != nullptr) {
        std::lock_guard<std::mutex> count(m_entry->lock);
        if (--m_entry->inFlight == 0) {
            m_entry->idle.notify_all();
        }
    }
}

}  // namespace mirelapijni
