// The thread pool the entry functions create: the listener half first, then
// the client half, both of the same size, made and destroyed together. It
// sits above both halves, so that neither the client side nor the listener
// side knows the other.
#pragma once

#include "../client/client_pool.h"
#include "../listener/listener_thread_pool.h"

class CMirelApiThreadPool : public CMirelApiListenerThreadPool, public CMirelApiClientThreadPool {
public:
    explicit CMirelApiThreadPool(int poolSize)
        : CMirelApiListenerThreadPool(poolSize), CMirelApiClientThreadPool(poolSize) {}
    ~CMirelApiThreadPool() override = default;
};
