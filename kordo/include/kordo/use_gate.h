// CUseGate: many threads use a shared value (a callback, a log) while one
// thread at a time replaces it and then waits until no thread still uses the
// value it replaced, so that value may be freed at once.
//
// Users never block: entering and leaving are two atomic counts. Uses are
// counted in two generations; a change moves new uses to the other
// generation and waits only for those of the old one, so a steady stream of
// uses cannot hold a change off (a reader/writer lock would).
//
// Protocol. User: `CUseGate::Use use(gate);` then load the value, use it,
// and let `use` end. Changer: store the new value, then `WaitForEarlierUses()`.
// A use that began before the store may still see the old value and is
// waited for; one that begins after the generation moved sees the new value.
//
// Threads: any thread uses; changes are serialised by the gate itself. A
// thread must not wait from inside its own use of the same gate (it would
// wait for itself): callers that may be re-entered keep a thread-local mark.
#pragma once

#include <atomic>
#include <mutex>

namespace Kordo {

class CUseGate {
public:
    CUseGate() = default;
    CUseGate(const CUseGate&) = delete;
    CUseGate& operator=(const CUseGate&) = delete;

    class Use {
    public:
        explicit Use(CUseGate& gate) : m_gate(gate) {
            for (;;) {
                m_generation = m_gate.m_generation.load();
                m_gate.m_users[m_generation].fetch_add(1);
                if (m_gate.m_generation.load() == m_generation)
                    return;
                // A change moved on meanwhile: count in the new generation.
                m_gate.Leave(m_generation);
            }
        }
        ~Use() { m_gate.Leave(m_generation); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        CUseGate& m_gate;
        int m_generation = 0;
    };

    // Returns once every use that began before this call has ended.
    void WaitForEarlierUses() {
        std::lock_guard<std::mutex> serialise(m_changeLock);
        const int old = m_generation.load();
        m_generation.store(1 - old);
        for (int users = m_users[old].load(); users != 0; users = m_users[old].load())
            m_users[old].wait(users);
    }

private:
    void Leave(int generation) {
        if (m_users[generation].fetch_sub(1) == 1)
            m_users[generation].notify_all();
    }

    std::atomic<int> m_generation{0};
    std::atomic<int> m_users[2] = {0, 0};
    std::mutex m_changeLock;
};

}  // namespace Kordo
