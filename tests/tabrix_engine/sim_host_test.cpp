// The stand-in host keeps the host contract: events on its own thread, no
// callback after Unadvise (one in progress is waited for, unless Unadvise
// comes from inside it), objects of a closed document throw, names match
// without regard to letter case, and busy calls are scripted per operation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/platform/event.h"
#include "app/platform/system_info.h"
#include "engine/host/a1_address.h"
#include "engine/host/sim_host.h"
#include "wait_for.h"

using namespace Tabrix::Host;
using Tabrix::Platform::Event;

namespace {

std::shared_ptr<Worksheet> SheetOf(SimHost& host, const std::string& book, const std::string& sheet) {
    for (const auto& moniker : host.Enumerate())
        if (AsciiUpper(moniker->DisplayName()).ends_with(AsciiUpper(book)))
            return moniker->Bind()->GetApplication()->OpenWorkbook(book)->Sheet(sheet);
    return nullptr;
}

// Blocks in its first Calculate until released; counts every call.
class HoldingSink : public SheetEvents {
public:
    void Calculate() override {
        thread.store(Tabrix::Platform::CurrentThreadId());
        if (calls.fetch_add(1) == 0) {
            entered.Set();
            release.Wait(0xFFFFFFFF);
        }
    }
    void Change(int64_t) override {}

    std::atomic<int> calls{0};
    std::atomic<uint32_t> thread{0};
    Event entered{true, false};
    Event release{true, false};
};

TEST(SimHost, UnadviseWaitsForTheCallbackInProgressAndNoneFollows) {
    SimHost host;
    const int doc = host.OpenWorkbook("/d/Book.xls", {"S"});
    auto sheet = SheetOf(host, "BOOK.XLS", "s");
    ASSERT_TRUE(sheet);
    HoldingSink sink;
    sheet->Advise(&sink);
    host.FireCalculate(doc, "S");
    host.FireCalculate(doc, "S");
    ASSERT_EQ(sink.entered.Wait(kTestWaitMs), Tabrix::Platform::WAIT_OBJECT_0);
    std::atomic<bool> returned{false};
    std::thread unadvise([&] {
        sheet->Unadvise(&sink);
        returned.store(true);
    });
    ASSERT_TRUE(WaitFor([&] { return host.SinkCount(doc) == 0; }));  // disconnected, now waiting
    EXPECT_FALSE(returned.load());                                   // for the callback that runs
    sink.release.Set();
    unadvise.join();
    EXPECT_TRUE(host.WaitIdle(kTestWaitMs));
    EXPECT_EQ(sink.calls.load(), 1);
    EXPECT_EQ(sink.thread.load(), host.EventThreadId());
    EXPECT_NE(sink.thread.load(), Tabrix::Platform::CurrentThreadId());
}

TEST(SimHost, ACallbackMayDisconnectItself) {
    SimHost host;
    const int doc = host.OpenWorkbook("/d/b.ods", {"S"});
    auto sheet = SheetOf(host, "b.ods", "S");
    struct SelfRemoving : SheetEvents {
        std::shared_ptr<Worksheet> sheet;
        std::atomic<int> calls{0};
        void Calculate() override {
            ++calls;
            sheet->Unadvise(this);
        }
        void Change(int64_t) override {}
    } sink;
    sink.sheet = sheet;
    sheet->Advise(&sink);
    host.FireCalculate(doc, "S");
    host.FireCalculate(doc, "S");
    ASSERT_TRUE(host.WaitIdle(kTestWaitMs));
    EXPECT_EQ(sink.calls.load(), 1);
}

TEST(SimHost, ObjectsOfAClosedDocumentThrowAndBusyCallsAreScripted) {
    SimHost host;
    const int doc = host.OpenWorkbook("/d/b.xls", {"S"});
    auto sheet = SheetOf(host, "b.xls", "S");
    ASSERT_TRUE(sheet);
    host.MakeBusy(2, kCallRejected, SimOp::Range);
    for (int i = 0; i < 2; ++i) {
        try {
            sheet->Range("A1", "B2");
            ADD_FAILURE() << "not busy";
        } catch (const HostError& e) {
            EXPECT_TRUE(e.IsBusy());
            EXPECT_EQ(e.Code(), kCallRejected);
        }
    }
    EXPECT_EQ(std::get<Array2D>(sheet->Range("A1", "B2")).Rows(), 2);
    host.CloseWorkbook(doc);
    EXPECT_THROW(sheet->Name(), HostError);
    EXPECT_THROW(sheet->Range("A1", "B2"), HostError);
    sheet->Unadvise(nullptr);  // never throws
    host.ReopenWorkbook(doc);
    EXPECT_THROW(sheet->Name(), HostError);  // the reopened document is another one
    EXPECT_EQ(SheetOf(host, "b.xls", "s")->Name(), "S");
}

}  // namespace
