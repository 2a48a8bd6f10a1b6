/*
 * Runs the checks as a chain: expire_or_continue() arms a timer or ends with the expiry note, and
 * each timed check leads back to it when it finishes. Timed and requested checks share check(),
 * where checking_ admits one at a time until answered() clears it.
 */
#include "payment/payment_watch.h"

#include "payment/payment_policy.h"

namespace tvx::ui {

std::shared_ptr<PaymentWatch> PaymentWatch::create(Options options) {
  return std::shared_ptr<PaymentWatch>(new PaymentWatch(std::move(options)));
}

PaymentWatch::~PaymentWatch() {
  if (timer_) timer_->cancel();
}

std::chrono::system_clock::time_point PaymentWatch::now() const {
  return o_.wall_clock ? o_.wall_clock() : std::chrono::system_clock::now();
}

void PaymentWatch::changed() {
  if (!stopped_ && o_.on_change) o_.on_change();
}

void PaymentWatch::start() {
  if (started_ || stopped_) return;
  started_ = true;
  deadline_ = now() + kLifetime;
  expire_or_continue();
}

void PaymentWatch::expire_or_continue() {
  if (stopped_ || paid_) return;
  if (now() < deadline_) {
    schedule_next();
    return;
  }
  // Reached only between checks, so the deadline never cuts one short. It ends the timed checks
  // alone; check_now() still works afterwards.
  note_ = "二维码可能已过期。请关闭后重新选择套餐。";
  changed();
}

void PaymentWatch::schedule_next() {
  std::weak_ptr<PaymentWatch> weak = weak_from_this();
  timer_ = o_.main->after(kInterval, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    // If a requested check is already running, check() calls this callback at once, so the chain
    // goes on with a new three-second wait instead of breaking.
    self->check(false, [weak] {
      if (auto s = weak.lock()) s->expire_or_continue();
    });
  });
}

void PaymentWatch::check_now() {
  if (stopped_) return;
  check(true, {});
}

void PaymentWatch::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
  timer_.reset();
}

void PaymentWatch::check(bool manual, std::function<void()> done) {
  if (paid_ || checking_) {
    if (done) done();
    return;
  }
  checking_ = true;
  changed();
  json::Value request = {{"op", "alipay_order_paid"}, {"order_id", o_.order_id}};
  // Holds the watch: a paid answer refreshes the status even after the sheet closed.
  auto self = shared_from_this();
  o_.payment(std::move(request), [self, manual, done = std::move(done)](json::Value reply) {
    self->answered(manual, reply);
    if (done) done();
  });
}

void PaymentWatch::answered(bool manual, const json::Value& reply) {
  switch (read_paid_reply(reply)) {
    case PaidAnswer::paid:
      paid_ = true;
      if (o_.refresh_status) o_.refresh_status();
      break;
    case PaidAnswer::unknown:
      // Only a requested check writes a note; a timed one leaves the current note as it is.
      if (manual) note_ = "暂时无法查询付款结果，请稍后重试。";
      break;
    case PaidAnswer::unpaid:
      if (manual) note_ = "还没有收到付款。付款后通常几秒内到账。";
      break;
  }
  checking_ = false;
  changed();
}

}  // namespace tvx::ui
