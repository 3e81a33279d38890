// Cancellation trees, deadlines and waiting, with real threads.
#include "core/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace quillstow::core {
namespace {

using namespace std::chrono_literals;

// The tree is root, then parent and sibling, then child, then grandchild. Cancelling child ends
// child and grandchild at once, before cancel returns, so the checks below need no waiting.
TEST(Context, CancelReachesChildrenOnly) {
  Ctx root = Context::background();
  Ctx parent = Context::withCancel(root);
  Ctx child = Context::withCancel(parent);
  Ctx grandchild = Context::withTimeout(child, 1h);
  Ctx sibling = Context::withCancel(root);

  child->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  // A fatal assertion guards the dereference on the next line, because err() is an empty optional
  // while a context is still live.
  ASSERT_TRUE(grandchild->err());
  EXPECT_TRUE(is(*grandchild->err(), kCanceled));

  parent->cancel();
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_EQ(root->err(), std::nullopt);
  EXPECT_NO_THROW(root->check());

  // A child made from an ended context starts ended, with the parent's cause.
  Ctx late = Context::withCancel(parent);
  EXPECT_TRUE(late->done());
  EXPECT_THROW(late->check(), Error);
}

TEST(Context, DeadlinePassesToChildren) {
  Ctx root = Context::background();
  Ctx short_ = Context::withTimeout(root, 30ms);
  // The child asks for an hour but its parent has 30ms, so it takes over the parent's deadline.
  Ctx child = Context::withTimeout(short_, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(child->deadline(), short_->deadline()) << "the earlier deadline wins";
  EXPECT_FALSE(child->done());

  // The hour is only an upper limit. The wait returns true after about 30ms because the context
  // ended, not because the limit ran out.
  EXPECT_TRUE(child->waitFor(1h)) << "wakes at the deadline";
  ASSERT_TRUE(child->err());
  EXPECT_TRUE(is(*child->err(), kDeadlineExceeded));
  EXPECT_EQ(child->err()->message(), "context deadline exceeded");
  EXPECT_FALSE(root->done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  Ctx ctx = Context::withCancel(Context::background());
  // Nothing has cancelled ctx yet, so the 10ms limit runs out and the result is false.
  EXPECT_FALSE(ctx->waitFor(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  ctx->wait();
  EXPECT_TRUE(ctx->done());
  // The thread captures ctx by reference, so it must be joined before ctx leaves scope.
  canceller.join();
  EXPECT_TRUE(ctx->token().stop_requested());
}

TEST(Context, WaitOnConditionEndsWithPredicateOrContext) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  Ctx ctx = Context::withCancel(Context::background());
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(mu);
    // Setting the flag under mu means the change can't fall between the waiter's check of the
    // predicate and its sleep.
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(ctx->waitOn(cv, l, [&] { return ready; }));
  }
  producer.join();

  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    // This thread never takes mu or notifies cv, so waitOn has to wake through the cancellation
    // itself and return false.
    ctx->cancel();
  });
  {
    std::unique_lock l(mu);
    EXPECT_FALSE(ctx->waitOn(cv, l, [] { return false; }));
  }
  canceller.join();

  Ctx timed = Context::withTimeout(Context::background(), 20ms);
  std::unique_lock l(mu);
  // No other thread is left to notify or cancel, so the 20ms deadline alone ends this wait.
  EXPECT_FALSE(timed->waitOn(cv, l, [] { return false; }));
  EXPECT_TRUE(timed->done());
}

}  // namespace
}  // namespace quillstow::core
