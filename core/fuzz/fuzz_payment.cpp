// The payment and store readers of outside input: service replies, the
// gateway page, the price list and the signed transaction. None may crash or
// read out of bounds, and an accepted page's amount comes from the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/payment.h"
#include "client/store.h"

using namespace tvx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const proto::Bytes bytes(data, data + size);

  (void)client::alipay_order_from_reply("win_1mon", bytes);
  (void)client::alipay_paid_from_reply("T1", bytes);
  (void)client::store_account_from_reply(7, bytes);
  client::StoreTransaction tx;
  tx.environment = "Production";
  tx.signed_transaction = std::string(text);
  tx.product_id = "yearly_subscription";
  tx.transaction_id = "1001";
  tx.original_transaction_id = "1000";
  (void)client::store_transaction_from_reply(7, tx, bytes);
  (void)client::check_store_request(tx, 7);
  (void)client::signed_expiry(text);

  // The first line is the order id, the rest the page.
  const std::size_t nl = text.find('\n');
  const std::string_view id = text.substr(0, nl == std::string_view::npos ? 0 : nl);
  const std::string_view page = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (auto amount = client::check_gateway_page(id, page, "gw.example")) {
    if (amount->size() < 4 || amount->size() > page.size()) std::abort();
  }

  if (auto doc = json::parse_strict(text)) (void)client::alipay_plan_lists(*doc);
  return 0;
}
