/**
 * @file tests/core/thread_safe_test.cpp
 * @brief Events, queues, alarms, shared contexts and the mail hub, alone and
 *        across threads.
 */
#include "src/core/buffer.h"
#include "src/core/thread_safe.h"

#include "tests/support/log_capture.h"
#include "tests/support/thread_state.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
  // Bounds every wait for another thread, so a lost wake-up fails the test
  // instead of hanging it.
  constexpr auto wake_up_bound = 10s;
  // The launch policy forces a real thread. The caller must keep the returned future: its
  // destructor waits for the function to end, so dropping it would turn the call into a blocking
  // one.
  template <class F>
  auto on_thread(F function) {
    return std::async(std::launch::async, std::move(function));
  }

  /**
   * Runs `wait` on its own thread and returns once that thread blocks on a
   * condition, so whatever the test does next has a sleeper to wake.
   */
  template <class F>
  auto waiting_on_thread(F wait) {
    // The thread sends out its id just before it starts waiting, which gives this function a
    // thread to watch.
    std::promise<pid_t> started;
    auto thread_id = started.get_future();
    // Promises can only be moved, so both captures are moved in, and the lambda is mutable because
    // set_value changes the promise it holds.
    auto result = on_thread([wait = std::move(wait), started = std::move(started)]() mutable {
      started.set_value(test_support::current_thread_id());
      return wait();
    });
    // An EXPECT is used because an ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(test_support::wait_until_blocked(thread_id.get(), test_support::blocked_in_e::condition_wait));
    return result;
  }

  // True as soon as a value or an exception is there, after which get returns without blocking.
  template <class T>
  bool finished(std::future<T> &future) {
    return future.wait_for(wake_up_bound) == std::future_status::ready;
  }
}  // namespace

TEST(event, keeps_only_the_last_value_set) {
  safe::event_t<int> event;
  event.set(1);
  // An event has a single slot, so the second set overwrites the first and one pop empties it. The
  // pop with 0ms then shows the empty slot without blocking.
  event.set(2);
  EXPECT_TRUE(event.ready());
  EXPECT_EQ(event.pop(), 2);
  EXPECT_FALSE(event.ready());
  EXPECT_EQ(event.pop(0ms), std::nullopt);
}

TEST(event, false_and_empty_pointers_are_no_value) {
  safe::event_t<bool> flag;
  // For bool and pointer payloads the value itself tells whether the slot is full, so setting
  // false or null is the same as clearing it.
  flag.set(false);
  EXPECT_FALSE(flag.ready());
  flag.set(true);
  flag.set(false);
  EXPECT_FALSE(flag.ready()) << "a later false replaces an untaken true";
  EXPECT_FALSE(flag.pop(0ms));

  safe::event_t<std::shared_ptr<int>> shared;
  shared.set(nullptr);
  EXPECT_FALSE(shared.ready());

  safe::event_t<std::unique_ptr<int>> unique;
  // With no arguments, set builds a default payload, which for a unique pointer is null and
  // therefore no value.
  unique.set();
  EXPECT_FALSE(unique.ready());

  safe::event_t<int> number;
  number.set(0);
  EXPECT_TRUE(number.ready()) << "zero is a value for a non-pointer payload";
  EXPECT_EQ(number.pop(), 0);
}

TEST(event, peek_copies_and_pop_takes) {
  safe::event_t<int> number;
  number.set(7);
  // Two peeks in a row give the same 7, since a peek leaves the slot full. Only the pop empties
  // it.
  EXPECT_EQ(number.peek(), 7);
  EXPECT_EQ(number.peek(0ms), 7);
  EXPECT_TRUE(number.ready());
  EXPECT_EQ(number.pop(), 7);
  EXPECT_FALSE(number.ready());

  safe::event_t<std::shared_ptr<int>> shared;
  shared.set(std::make_shared<int>(5));
  const auto first = shared.peek();
  EXPECT_EQ(first.get(), shared.peek().get()) << "copies share the object";
  // The pointer that pop returns is a temporary and is gone after this line, so first must be the
  // only owner left.
  EXPECT_EQ(shared.pop().get(), first.get());
  EXPECT_EQ(first.use_count(), 1) << "the event no longer holds the object";

  // A unique pointer cannot be copied out by peek, so this payload is only popped.
  safe::event_t<std::unique_ptr<int>> unique;
  unique.set(std::make_unique<int>(3));
  const auto taken = unique.pop();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 3);
  EXPECT_FALSE(unique.ready());
}

TEST(event, stop_discards_waits_and_sets_until_reset) {
  safe::event_t<int> event;
  event.set(1);
  event.stop();
  EXPECT_FALSE(event.running());
  EXPECT_FALSE(event.ready());
  // This pop has no time limit. On a running, empty event it would block, so returning here
  // depends on the stop.
  EXPECT_EQ(event.pop(), std::nullopt) << "a stopped event gives no value even when it holds one";
  EXPECT_EQ(event.peek(), std::nullopt);
  // A set on a stopped event is dropped and does not wait for the reset, which is why the slot is
  // still empty after it.
  event.set(2);
  EXPECT_FALSE(event.ready());

  event.reset();
  EXPECT_TRUE(event.running());
  EXPECT_FALSE(event.ready()) << "reset empties the slot";
  event.set(3);
  EXPECT_EQ(event.pop(), 3);
}

TEST(event, stop_wakes_every_kind_of_waiter) {
  safe::event_t<int> event;
  // Each helper call returns only when its thread sleeps, so all four waiters are blocked before
  // the stop. One that woke up just a single waiter would leave the others hanging.
  auto pop = waiting_on_thread([&] { return event.pop(); });
  auto peek = waiting_on_thread([&] { return event.peek(); });
  // An hour is far beyond the ten-second bound, so a result within that bound cannot come from the
  // time-out.
  auto timed_pop = waiting_on_thread([&] { return event.pop(1h); });
  auto timed_peek = waiting_on_thread([&] { return event.peek(1h); });
  event.stop();
  // The four waits return the same type, so their futures fit in one list. It holds pointers
  // because futures cannot be copied.
  for (auto *waiter : {&pop, &peek, &timed_pop, &timed_peek}) {
    ASSERT_TRUE(finished(*waiter));
    EXPECT_EQ(waiter->get(), std::nullopt);
  }
}

TEST(event, timed_waits_give_up_with_no_value) {
  safe::event_t<bool> flag;
  EXPECT_FALSE(flag.pop(0ms));
  EXPECT_FALSE(flag.peek(0ms));
  // Unlike the 0ms calls, this one has time to pass before it gives up, so an expired wait is
  // covered as well as a plain poll.
  EXPECT_FALSE(flag.pop(5ms));
  EXPECT_TRUE(flag.running()) << "a time-out does not stop the event";
}

TEST(event, set_wakes_waiters_and_each_sees_the_value) {
  safe::event_t<bool> shutdown;
  // Both waiters peek. With pop, the first to wake would take the value and the second would sleep
  // on.
  auto peek = waiting_on_thread([&] { return shutdown.peek(); });
  auto timed_peek = waiting_on_thread([&] { return shutdown.peek(1h); });
  shutdown.set(true);
  ASSERT_TRUE(finished(peek));
  ASSERT_TRUE(finished(timed_peek));
  EXPECT_TRUE(peek.get());
  EXPECT_TRUE(timed_peek.get());
  EXPECT_TRUE(shutdown.ready()) << "peeking leaves the value for other waiters";
}

TEST(event, hands_values_back_and_forth_between_threads) {
  constexpr int rounds = 1000;
  safe::event_t<int> ping;
  safe::event_t<int> pong;
  std::atomic<bool> done {false};

  // Reads the lock-free flags while the others write them.
  auto watcher = on_thread([&] {
    // Adding up the flags gives the reads a use. The total depends on timing, so nothing is
    // expected of it.
    int seen = 0;
    while (!done) {
      seen += ping.ready() + pong.running();
    }
    return seen;
  });
  auto echo = on_thread([&] {
    for (int round = 0; round < rounds; ++round) {
      // Even rounds use the timed pop and odd rounds the untimed one, so both kinds of wait take
      // part in the exchange.
      const auto value = round % 2 ? ping.pop() : ping.pop(1h);
      if (!value) {
        return false;
      }
      pong.set(*value + 1);
    }
    return true;
  });

  for (int round = 0; round < rounds; ++round) {
    ping.set(round);
    const auto answer = pong.pop(wake_up_bound);
    // Breaks instead of returning, so that the lines after the loop still run. The watcher ends
    // only when done is set, and its future would otherwise wait for it without end.
    if (answer != round + 1) {
      ADD_FAILURE() << "round " << round;
      break;
    }
  }
  done = true;
  // Releases the echo thread if the loop ended early. After a full run it has no further pop to
  // make, and the stop does not disturb it.
  ping.stop();
  ASSERT_TRUE(finished(echo));
  EXPECT_TRUE(echo.get());
  ASSERT_TRUE(finished(watcher));
  watcher.get();
}

TEST(queue, pops_in_arrival_order) {
  safe::queue_t<int> queue;
  // Five elements stay well below the default capacity, so only the order is tested here and
  // nothing is dropped.
  for (int value = 1; value <= 5; ++value) {
    queue.push(value);
  }
  for (int value = 1; value <= 5; ++value) {
    EXPECT_TRUE(queue.ready());
    EXPECT_EQ(queue.pop(), value);
  }
  EXPECT_FALSE(queue.ready());
  // Both time-outs find the queue empty, and it is still running afterwards: giving up is not a
  // stop.
  EXPECT_EQ(queue.pop(0ms), std::nullopt);
  EXPECT_EQ(queue.pop(5ms), std::nullopt);
  EXPECT_TRUE(queue.running());
}

TEST(queue, push_onto_a_full_queue_drops_the_whole_backlog) {
  // Capacity 1 is the smallest case: there the refilled queue holds only -1, and the overflow
  // drops a single element.
  for (const std::uint32_t capacity : {1u, 3u, 30u, 32u}) {
    SCOPED_TRACE(capacity);
    safe::queue_t<int> queue {capacity};
    for (std::uint32_t index = 0; index < capacity; ++index) {
      queue.push(static_cast<int>(index));
    }
    // With capacity 3 the queue holds 0, 1, 2. Popping 0 makes room for -1, which leaves 1, 2, -1.
    EXPECT_EQ(queue.pop(), 0) << "a queue at capacity keeps everything";
    queue.push(-1);
    std::vector<int> expected;
    for (std::uint32_t index = 1; index < capacity; ++index) {
      expected.push_back(static_cast<int>(index));
    }
    expected.push_back(-1);
    std::vector<int> popped;
    // Asking ready first keeps the loop from calling an untimed pop on an empty queue, which would
    // block.
    while (queue.ready()) {
      popped.push_back(*queue.pop());
    }
    EXPECT_EQ(popped, expected) << "refilled to capacity, nothing is dropped";

    safe::queue_t<int> full {capacity};
    // The loop runs to capacity inclusive and so pushes one element too many. With capacity 3,
    // pushing 3 onto 0, 1, 2 throws those three away and leaves just 3.
    for (std::uint32_t index = 0; index <= capacity; ++index) {
      full.push(static_cast<int>(index));
    }
    EXPECT_EQ(full.pop(), static_cast<int>(capacity)) << "only the newest survives";
    EXPECT_FALSE(full.ready());
  }

  // The default capacity is 32, so value 33 is the first that does not fit and clears out the 32
  // before it.
  safe::queue_t<int> default_capacity;
  for (int value = 1; value <= 33; ++value) {
    default_capacity.push(value);
  }
  EXPECT_EQ(default_capacity.pop(), 33);
  EXPECT_FALSE(default_capacity.ready());
}

TEST(queue, stopped_queue_returns_nothing_and_drops_pushes) {
  safe::queue_t<std::shared_ptr<int>> queue;
  queue.push(std::make_shared<int>(1));
  queue.stop();
  EXPECT_FALSE(queue.running());
  EXPECT_FALSE(queue.ready());
  // An element is still inside, but a stopped queue answers at once with the empty value of its
  // payload, here a null pointer.
  EXPECT_EQ(queue.pop(), nullptr) << "elements left in a stopped queue are not returned";

  const auto late = std::make_shared<int>(2);
  queue.push(late);
  // The test is the only owner, so the rejected push has not kept a copy in the queue.
  EXPECT_EQ(late.use_count(), 1) << "a push onto a stopped queue keeps nothing";
}

TEST(queue, stop_and_take_hands_over_what_the_queue_held) {
  safe::queue_t<int> queue;
  for (int value = 1; value <= 3; ++value) {
    queue.push(value);
  }
  EXPECT_EQ(queue.pop(), 1);
  // Returns the backlog in arrival order and without the 1 that was popped before. Stop and pop
  // would lose these elements, since a stopped queue returns none.
  EXPECT_EQ(queue.stop_and_take(), (std::vector<int> {2, 3}));
  EXPECT_FALSE(queue.running());
  EXPECT_FALSE(queue.ready());
  queue.push(4);
  EXPECT_TRUE(queue.stop_and_take().empty()) << "a push after the stop is dropped";
}

TEST(queue, stop_wakes_waiting_pops) {
  safe::queue_t<int> queue;
  // One waiter has no time limit and the other a limit of an hour. Both are asleep before the
  // stop, so both depend on its wake-up.
  auto pop = waiting_on_thread([&] { return queue.pop(); });
  auto timed_pop = waiting_on_thread([&] { return queue.pop(1h); });
  queue.stop();
  ASSERT_TRUE(finished(pop));
  ASSERT_TRUE(finished(timed_pop));
  EXPECT_EQ(pop.get(), std::nullopt);
  EXPECT_EQ(timed_pop.get(), std::nullopt);
}

TEST(queue, carries_move_only_elements) {
  safe::queue_t<std::unique_ptr<int>> packets;
  // A unique pointer can only be moved, so this works only if push and pop move the element all
  // the way.
  packets.push(std::make_unique<int>(9));
  const auto packet = packets.pop();
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet, 9);

  using audio_packet_t = std::pair<void *, util::buffer_t<std::uint8_t>>;
  safe::queue_t<audio_packet_t> audio;
  int session = 0;
  util::buffer_t<std::uint8_t> bytes {4};
  bytes[3] = 0xAB;
  // The two arguments are put together into the pair inside push. The buffer is moved, and its
  // size and last byte are checked after the pop.
  audio.push(&session, std::move(bytes));
  const auto popped = audio.pop();
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->first, &session);
  ASSERT_EQ(popped->second.size(), 4u);
  EXPECT_EQ(popped->second[3], 0xAB);
}

TEST(queue, keeps_each_producers_order_across_threads) {
  constexpr int producers = 4;
  constexpr int per_producer = 1000;
  // Room for everything, so nothing is dropped.
  safe::queue_t<std::pair<int, int>> queue {producers * per_producer};

  // Declared after the queue and so destroyed before it. If an assertion below ends the test
  // early, the futures still wait for their threads while the queue exists.
  std::vector<std::future<void>> pushers;
  for (int producer = 0; producer < producers; ++producer) {
    pushers.push_back(on_thread([&queue, producer] {
      for (int sequence = 0; sequence < per_producer; ++sequence) {
        queue.push(producer, sequence);
      }
    }));
  }

  // Holds the next sequence number due from each producer. Elements of different producers may mix
  // freely, but those of one producer must come as 0, 1, 2 and so on.
  std::array<int, producers> next_expected {};
  for (int count = 0; count < producers * per_producer; ++count) {
    const auto element = queue.pop(wake_up_bound);
    ASSERT_TRUE(element);
    auto &expected = next_expected[element->first];
    ASSERT_EQ(element->second, expected) << "producer " << element->first;
    ++expected;
  }
  for (auto &pusher : pushers) {
    pusher.get();
  }
  EXPECT_FALSE(queue.ready());
}

TEST(alarm, wait_returns_at_once_when_rung_before) {
  safe::alarm_raw_t<int *> alarm;
  EXPECT_EQ(alarm.status(), nullptr);
  int instance = 0;
  alarm.ring(&instance);
  // The ring came before anyone waited, so the alarm has to remember it. A bare condition variable
  // would miss it and block here.
  alarm.wait();
  EXPECT_EQ(alarm.status(), &instance);
}

TEST(alarm, ring_from_another_thread_wakes_the_waiter) {
  // The alarm is shared, so each thread's closure owns it for as long as that thread uses it.
  auto alarm = std::make_shared<safe::alarm_raw_t<int *>>();
  int instance = 0;
  auto waiter = waiting_on_thread([alarm] {
    alarm->wait();
    // The status is read after the wait, so it must be the pointer given to ring and not the
    // initial null.
    return alarm->status();
  });
  std::thread callback {[alarm, &instance] { alarm->ring(&instance); }};
  callback.join();
  ASSERT_TRUE(finished(waiter));
  EXPECT_EQ(waiter.get(), &instance);
}

namespace {
  /** A context that records its life in a shared log. */
  struct context_t {
    // Stays null until a construct function sets it. A context without a log records nothing when
    // it is destroyed.
    std::vector<std::string> *log = nullptr;
    int value = 0;

    // "destroy" marks the destructor, while "destruct" comes from the function given to the
    // holder. The different words let a test check which of them ran and in what order.
    ~context_t() {
      if (log) {
        log->push_back("destroy");
      }
    }
  };

  using log_t = std::vector<std::string>;
}  // namespace

TEST(refcounted, failed_construct_gives_an_empty_holder_and_is_retried) {
  log_t log;
  // The construct function captures this by reference, so the test can switch from failure (1) to
  // success (0) between two calls to ref.
  int result = 1;
  safe::refcounted_t<context_t> shared {
    [&](context_t &context) {
      context.log = &log;
      log.push_back("construct");
      return result;
    },
    [&](context_t &) { log.push_back("destruct"); },
  };

  auto failed = shared.ref();
  EXPECT_FALSE(failed);
  EXPECT_EQ(log, (log_t {"construct", "destroy"})) << "destroyed again without the destruct function";

  result = 0;
  auto holder = shared.ref();
  ASSERT_TRUE(holder);
  // Releasing the only holder runs the destruct function first, while the context is still alive,
  // and the destructor after it.
  holder.release();
  EXPECT_FALSE(holder);
  EXPECT_EQ(log, (log_t {"construct", "destroy", "construct", "destruct", "destroy"}));
}

TEST(refcounted, last_of_three_holders_tears_down_once) {
  log_t log;
  safe::refcounted_t<context_t> shared {
    [&](context_t &context) {
      context.log = &log;
      context.value = 42;
      log.push_back("construct");
      return 0;
    },
    [&](context_t &context) { log.push_back("destruct " + std::to_string(context.value)); },
  };

  auto first = shared.ref();
  auto second = shared.ref();
  auto third = shared.ref();
  ASSERT_TRUE(first && second && third);
  // The holders lead to one and the same context, as the equal addresses show, so construct has
  // run just once.
  EXPECT_EQ(third->value, 42);
  EXPECT_EQ(&*first, &*third);

  first.release();
  // A holder that was already released gives up nothing more. Were it counted twice, the teardown
  // would come while third is still in use.
  first.release();
  // Moving hands over the share without changing the count and leaves the source empty. Of three
  // shares, first gave up one and gone gives up another, so third is the last.
  auto moved = std::move(second);
  EXPECT_FALSE(second);
  {
    auto gone = std::move(moved);
  }
  EXPECT_EQ(log, (log_t {"construct"}));

  // Assigning an empty holder drops the old share just as release does, and this one triggers the
  // teardown.
  third = {};
  EXPECT_EQ(log, (log_t {"construct", "destruct 42", "destroy"}));

  auto again = shared.ref();
  ASSERT_TRUE(again);
  EXPECT_EQ(log.back(), "construct") << "the next ref builds a fresh context";
}

TEST(refcounted, concurrent_refs_share_one_constructed_context) {
  std::atomic<int> live {0};
  std::atomic<int> constructs {0};
  std::atomic<int> destructs {0};
  std::atomic<bool> overlap {false};
  safe::refcounted_t<context_t> shared {
    [&](context_t &context) {
      // Counts contexts that are constructed and not yet torn down. Anything but 1 means that a
      // second one was built while the first still existed.
      if (++live != 1) {
        overlap = true;
      }
      ++constructs;
      // Construction takes a moment; concurrent refs must wait for it.
      std::this_thread::yield();
      context.value = 42;
      return 0;
    },
    [&](context_t &) {
      --live;
      ++destructs;
    },
  };

  constexpr int threads = 6;
  // Holds the threads back until all six have arrived, so that their first refs compete with each
  // other.
  std::latch start {threads};
  std::vector<std::future<bool>> users;
  for (int thread = 0; thread < threads; ++thread) {
    users.push_back(on_thread([&] {
      start.arrive_and_wait();
      bool always_constructed = true;
      for (int round = 0; round < 300; ++round) {
        // The holder goes at the end of each round, so the count can fall to zero and rise again
        // many times, which makes teardown and new construction compete.
        auto holder = shared.ref();
        always_constructed = always_constructed && holder && holder->value == 42;
      }
      return always_constructed;
    }));
  }
  for (auto &user : users) {
    ASSERT_TRUE(finished(user));
    EXPECT_TRUE(user.get());
  }
  EXPECT_FALSE(overlap);
  // All users have finished and dropped their holders, so nothing is left alive. The number of
  // constructs depends on how the holders overlapped, from 1 up to 6 * 300 = 1800, but each needs
  // its destruct.
  EXPECT_EQ(live, 0);
  EXPECT_GE(constructs, 1);
  EXPECT_EQ(constructs, destructs);
}

TEST(mail, same_id_and_kind_give_the_same_object) {
  auto hub = std::make_shared<safe::mail_raw_t>();
  const auto shutdown = hub->event<bool>("shutdown");
  EXPECT_EQ(shutdown, hub->event<bool>("shutdown"));
  EXPECT_NE(shutdown, hub->event<bool>("idr"));

  const auto packets = hub->queue<int>("video_packets");
  // Ids are compared by their text, so a string object finds what a literal registered.
  EXPECT_EQ(packets, hub->queue<int>(std::string {"video_packets"}));

  // The first 32 values fill the queue, and the 33rd clears them out and stays alone.
  for (int value = 1; value <= 33; ++value) {
    packets->push(value);
  }
  EXPECT_EQ(packets->pop(), 33) << "hub queues hold 32 elements";

  auto session_hub = std::make_shared<safe::mail_raw_t>();
  EXPECT_NE(shutdown, session_hub->event<bool>("shutdown")) << "each hub has its own objects";
}

TEST(mail, an_id_nobody_holds_comes_back_fresh) {
  auto hub = std::make_shared<safe::mail_raw_t>();
  // A weak pointer to void can watch an event of any payload without keeping it alive.
  std::weak_ptr<void> old_event;
  {
    auto event = hub->event<int>("switch_display");
    event->set(2);
    // The event is left stopped and with a value set, so a leftover of either state would show in
    // the next one.
    event->stop();
    old_event = event;
  }
  // The hub itself does not keep the event alive. It ends with its last holder, and the same id
  // then creates a new one.
  EXPECT_TRUE(old_event.expired());
  const auto event = hub->event<int>("switch_display");
  EXPECT_TRUE(event->running());
  EXPECT_FALSE(event->ready());

  {
    auto queue = hub->queue<int>("audio_packets");
    queue->push(1);
    queue->stop();
  }
  const auto queue = hub->queue<int>("audio_packets");
  EXPECT_TRUE(queue->running());
  EXPECT_FALSE(queue->ready());
}

TEST(mail, registered_objects_keep_their_hub_alive) {
  auto hub = std::make_shared<safe::mail_raw_t>();
  const std::weak_ptr<safe::mail_raw_t> weak_hub = hub;
  auto event = hub->event<bool>("shutdown");
  // Drops the test's only pointer to the hub, so whatever keeps it alive from here on is the
  // event.
  hub.reset();
  EXPECT_FALSE(weak_hub.expired());
  event->set(true);
  EXPECT_TRUE(event->ready());
  // The last registered object goes and takes the hub with it, so the two do not keep each other
  // alive in a circle.
  event.reset();
  EXPECT_TRUE(weak_hub.expired());
}

TEST(mail, a_hub_not_owned_by_a_shared_pointer_throws) {
  // Registered objects share ownership of their hub, and a hub on the stack has no shared pointer
  // to give them. The request throws instead of returning an object without that tie.
  safe::mail_raw_t hub;
  EXPECT_THROW(hub.event<bool>("shutdown"), std::bad_weak_ptr);
  EXPECT_THROW(hub.queue<int>("video_packets"), std::bad_weak_ptr);
}

TEST(mail, an_id_asked_for_as_another_kind_or_payload_is_refused) {
  // The capture has to exist before the refused requests, because they write the message that is
  // checked below.
  test_support::log_capture_t log;
  auto hub = std::make_shared<safe::mail_raw_t>();
  const auto shutdown = hub->event<bool>("shutdown");
  // A mismatch gives a null pointer and no exception. The kind and the payload are each checked,
  // here with the other one kept the same.
  EXPECT_EQ(nullptr, hub->queue<bool>("shutdown")) << "another kind";
  EXPECT_EQ(nullptr, hub->event<int>("shutdown")) << "another payload";
  EXPECT_TRUE(log.contains("Error: Mail [shutdown] was asked for as another type than it holds\n")) << log.text();

  shutdown->set(true);
  EXPECT_EQ(shutdown, hub->event<bool>("shutdown")) << "the refusals leave the registered object in place";
  EXPECT_TRUE(shutdown->ready());
}

TEST(mail, an_id_nobody_holds_may_be_asked_for_as_another_type) {
  auto hub = std::make_shared<safe::mail_raw_t>();
  // The returned event is a temporary that ends with this line. Its id is free again although a
  // value was set, so the request for a queue is not a mismatch.
  hub->event<bool>("hdr")->set(true);
  const auto queue = hub->queue<int>("hdr");
  ASSERT_NE(nullptr, queue);
  queue->push(7);
  EXPECT_EQ(queue->pop(0ms), 7);
}

TEST(mail, concurrent_first_requests_get_one_object) {
  constexpr int threads = 4;
  for (int round = 0; round < 50; ++round) {
    // A new hub for each round makes every round a first request. With one hub, only the first
    // round could race to create the event.
    auto hub = std::make_shared<safe::mail_raw_t>();
    std::latch start {threads};
    std::vector<std::future<safe::event_post_t<int>>> askers;
    for (int thread = 0; thread < threads; ++thread) {
      askers.push_back(on_thread([&] {
        start.arrive_and_wait();
        return hub->event<int>("idr");
      }));
    }
    // Results not yet collected stay in their futures and keep the event alive. Without that, it
    // could expire between two requests, and different pointers would be correct.
    const auto first = askers.front().get();
    for (std::size_t index = 1; index < askers.size(); ++index) {
      ASSERT_EQ(askers[index].get(), first) << "round " << round;
    }
  }
}

TEST(mail, ids_taken_and_dropped_concurrently_stay_consistent) {
  auto hub = std::make_shared<safe::mail_raw_t>();
  const std::array<const char *, 3> ids {"shutdown", "idr", "hdr"};
  constexpr int threads = 4;
  std::latch start {threads};
  std::vector<std::future<void>> users;
  for (int thread = 0; thread < threads; ++thread) {
    users.push_back(on_thread([&, thread] {
      start.arrive_and_wait();
      for (int round = 0; round < 2000; ++round) {
        // Each thread moves through the ids from its own starting point. Threads 0 and 3 ask for
        // the same one in a given round, and the event is dropped after each round, so creation,
        // sharing and expiry overlap.
        const auto event = hub->event<int>(ids[(round + thread) % ids.size()]);
        event->set(round);
        // The result is ignored, since another thread holding the same event may already have
        // taken or replaced the value.
        event->pop(0ms);
      }
    }));
  }
  for (auto &user : users) {
    ASSERT_TRUE(finished(user));
    user.get();
  }
  for (const auto *id : ids) {
    SCOPED_TRACE(id);
    // Each id must still work after the races, with no stopped or filled event left behind under
    // it.
    const auto event = hub->event<int>(id);
    EXPECT_TRUE(event->running());
    EXPECT_FALSE(event->ready()) << "once every holder is gone, the id gives a fresh event";
  }
}
