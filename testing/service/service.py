#!/usr/bin/env python3
"""Stand-in of the service's HTTPS RPC endpoint and web host, for tests.

POST /rpcproxy takes the form field "rpcbody" (base64 of the proxy envelope)
and answers {"code": 0, "result": base64 of the proxy reply}; GET /<name>
serves documents. What each method or document answers is set by a scenario
file, read again on every request, so a test can change it between calls.
Every request is logged as one JSON line. See README.md.
"""

import argparse
import base64
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import messages
import pb

DAY = 86400


class State:
    def __init__(self, scenario_path, log_path, docs_dir):
        self.scenario_path = scenario_path
        self.log_path = log_path
        self.docs_dir = docs_dir
        self.lock = threading.Lock()
        self.calls = {}
        self.seq = 0
        self.accounts = {}
        self.next_uid = 800001
        self.orders = {}
        self.next_order = 1
        self.fulfilled = set()
        self.log = open(log_path, "a", encoding="utf-8") if log_path else None

    def scenario(self):
        if not self.scenario_path:
            return {}
        with open(self.scenario_path, encoding="utf-8") as f:
            return json.load(f)

    def behaviour(self, table, name):
        """The entry for `name`: a dict, or a list whose n-th element answers
        the n-th call (the last one repeats)."""
        with self.lock:
            n = self.calls.get(name, 0)
            self.calls[name] = n + 1
        entry = table.get(name, {})
        if isinstance(entry, list):
            entry = entry[min(n, len(entry) - 1)] if entry else {}
        return dict(entry)

    def write_log(self, entry):
        if not self.log:
            return
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.write(json.dumps(entry, ensure_ascii=False, sort_keys=True) + "\n")
            self.log.flush()


def merge(base, override):
    out = dict(base)
    for k, v in override.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = merge(out[k], v)
        else:
            out[k] = v
    return out


# Methods for which the client must send its session.
SESSION_METHODS = {"account.GetUserStatus", "account.LogoutDevice", "account.GetAccessServer",
                   "charge.createOrder", "charge.GetPayOrderHistory", "charge.prepareMacStoreOrder",
                   "charge.verifyMacStoreOrder"}

# What an order of each gateway plan costs, unless the scenario's "prices" says otherwise.
ORDER_PRICES = {"win_1mon": "38.00", "win_3mon": "98.00", "win_6mon": "168.00", "win_yearly": "298.00",
                "win_s1mon": "58.00", "win_s3mon": "158.00", "win_s6mon": "288.00", "win_syearly": "498.00"}

# Documents served when the docs folder has no file of that name.
DEFAULT_DOCUMENTS = {
    "windata.json": {
        "vip": [
            {"pid": "win_1mon", "duration": 1, "sale": 38, "total": 45, "description": "1 month"},
            {"pid": "win_3mon", "duration": 3, "sale": 98, "total": 135, "description": "3 months"},
            {"pid": "win_6mon", "duration": 6, "sale": 168, "total": 270, "description": "6 months"},
            {"pid": "win_yearly", "duration": 12, "sale": 298, "total": 540, "description": "12 months"},
        ],
        "svip": [
            {"pid": "win_s1mon", "duration": 1, "sale": 58, "description": "1 month"},
            {"pid": "win_s3mon", "duration": 3, "sale": 158.5, "total": 174, "description": "3 months"},
        ],
    },
}

# The price list lives under a folder on the real web host; it is looked up by
# its file name here.
DOCUMENT_ALIASES = {"premium-new/windata.json": "windata.json"}


def gateway_page(host, order_id, amount):
    """The HTML fragment of the gateway's payment form, with its JSON member
    escaped as the gateway's SDK writes it into the attribute."""
    biz = json.dumps({"out_trade_no": order_id, "total_amount": amount, "subject": "Tolvex 会员",
                      "product_code": "FAST_INSTANT_TRADE_PAY"}, ensure_ascii=False, separators=(",", ":"))
    return ('<form name="punchout_form" method="post" action="https://%s/gateway.do?charset=utf-8'
            '&version=1.0&timestamp=%s">\n'
            '<input type="hidden" name="biz_content" value="%s">\n'
            '<input type="submit" value="立即支付" style="display:none" >\n'
            '</form>\n<script>document.forms[0].submit();</script>'
            % (host, time.strftime("%Y-%m-%d+%H:%M:%S"), biz.replace('"', "&quot;")))


def jws_claims(token):
    """The payload of a compact JWS, or {} when it does not read."""
    try:
        payload = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    except (IndexError, ValueError, TypeError):
        return {}


def default_reply(state, scenario, method, req):
    """What a healthy service would answer; scenario "reply" entries override."""
    now = int(time.time())
    with state.lock:
        if method == "signup.ActiveAnonymous":
            uid = state.next_uid
            state.next_uid += 1
            acct = {"uid": uid, "token": "anon-" + secrets.token_hex(8), "user_status": 1,
                    "expiretime": now + 3 * DAY, "vip_type": 0}
            state.accounts[uid] = acct
            return {"ret": 0, "profile": dict(acct), "password": "pw-" + secrets.token_hex(6)}
        if method == "signup.SignupSendSmsCode":
            if not req.get("ticket") or not req.get("randstr"):
                return {"ret": 206}
            return {"ret": 0, "delay": scenario.get("sms_delay", 60)}
        if method == "signup.SignupBySmsCode":
            if req.get("sms_code") != scenario.get("sms_code", "123456"):
                return {"ret": 410}
            phone = req.get("phone", 0)
            uid = 500000000 + phone % 100000000
            acct = {"uid": uid, "token": "sms-" + secrets.token_hex(8), "user_status": 1,
                    "expiretime": now + 30 * DAY, "vip_type": 1, "phone": phone,
                    "country_code": req.get("country_code", 0)}
            state.accounts[uid] = acct
            return {"ret": 0, "profile": dict(acct)}
        if method == "account.GetUserStatus":
            uid = req.get("uid", 0)
            acct = state.accounts.get(uid, {"uid": uid, "user_status": 1, "expiretime": now + 30 * DAY,
                                            "vip_type": 1})
            profile = {k: v for k, v in acct.items() if k != "token"}
            return {"ret": 0, "profile": profile}
        if method == "account.GetAccessServer":
            return {"ret": 0, "servers": list(scenario.get("access_servers", ["127.0.0.1:4433"]))}
        if method == "account.LogoutDevice":
            state.accounts.pop(req.get("uid", 0), None)
            return {"ret": 0}
        if method == "charge.createOrder":
            product = req.get("product_id", "")
            amount = scenario.get("prices", {}).get(product, ORDER_PRICES.get(product))
            if req.get("kind") != 4 or amount is None:
                return {"ret": 3}
            order_id = "T%s%06d" % (time.strftime("%Y%m%d"), state.next_order)
            state.next_order += 1
            state.orders[order_id] = {"uid": req.get("uid", 0), "product_id": product, "amount": amount}
            host = scenario.get("gateway_host", "localhost")
            return {"ret": 0, "order_id": order_id, "page": gateway_page(host, order_id, amount)}
        if method == "charge.GetPayOrderHistory":
            # An order counts as paid once the scenario lists it in "paid_orders".
            paid = set(scenario.get("paid_orders", []))
            uid = req.get("uid", 0)
            return {"ret": 0, "paid_orders": [oid for oid, o in state.orders.items() if o["uid"] == uid and oid in paid]}
        if method == "charge.prepareMacStoreOrder":
            return {"ret": 0, "account_token": "store-" + secrets.token_hex(8),
                    "environment": scenario.get("store_environment", "Production"), "uid": req.get("uid", 0)}
        if method == "charge.verifyMacStoreOrder":
            claims = jws_claims(req.get("signed_transaction", ""))
            tx = req.get("transaction_id", "")
            fulfilled = tx in state.fulfilled
            state.fulfilled.add(tx)
            return {"ret": 0, "expire": scenario.get("store_expire", now + 30 * DAY), "transaction_id": tx,
                    "product_id": req.get("product_id", ""), "already_fulfilled": fulfilled,
                    "uid": req.get("uid", 0), "environment": claims.get("environment", "Production")}
    return None


def session_ok(state, env):
    with state.lock:
        acct = state.accounts.get(env.get("uid"))
    return acct is not None and acct.get("token") == env.get("token")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60
    server_version = "standin"

    def log_message(self, fmt, *args):  # keep stderr quiet; the JSON log has it all
        pass

    @property
    def state(self):
        return self.server.state

    def headers_dict(self):
        return {k.lower(): v for k, v in self.headers.items()}

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        entry = {"kind": "rpc", "http_method": "POST", "path": self.path, "headers": self.headers_dict(),
                 "body": body.decode("latin-1")}
        scenario = self.state.scenario()
        if self.path != "/rpcproxy":
            # A form posted to a page of the web host (the gateway's form) gets
            # that page from --docs, as a GET would.
            name = urllib.parse.urlsplit(self.path).path.lstrip("/")
            if name and "/" not in name and self.state.docs_dir and \
                    os.path.isfile(os.path.join(self.state.docs_dir, name)):
                entry["kind"] = "page"
                self.state.write_log(entry)
                with open(os.path.join(self.state.docs_dir, name), "rb") as f:
                    return self.answer({"raw_body_b64": base64.b64encode(f.read()).decode(),
                                        "content_type": "text/html; charset=utf-8"}, None)
            entry["error"] = "unknown path"
            self.state.write_log(entry)
            return self.answer({"http_status": 404, "raw_body": "not found"}, None)
        try:
            form = urllib.parse.parse_qs(body.decode("ascii"), strict_parsing=True, keep_blank_values=True)
            (rpcbody,) = form["rpcbody"]
            raw = base64.b64decode(rpcbody, validate=True)
            env = messages.read(messages.PROXY_REQUEST, raw)
            env["hex"] = raw.hex()
            method = env.get("method", "")
            request = base64.b64decode(env.get("request", ""))
            req = messages.read(messages.REQUESTS.get(method, []), request)
            req["hex"] = request.hex()
        except (ValueError, KeyError, UnicodeDecodeError, pb.DecodeError) as e:
            entry["error"] = "bad request: %s" % e
            self.state.write_log(entry)
            return self.answer({"http_status": 400, "raw_body": "bad request"}, None)
        entry.update(method=method, envelope=env, request=req)
        self.state.write_log(entry)

        b = self.state.behaviour(scenario.get("methods", {}), method)
        if scenario.get("check_sessions") and method in SESSION_METHODS and "proxy_ret" not in b:
            if not session_ok(self.state, env):
                b["proxy_ret"] = 208
        payload = None
        if "payload_b64" in b:
            payload = base64.b64decode(b["payload_b64"])
        elif method in messages.REPLIES:
            reply = merge(default_reply(self.state, scenario, method, req) or {}, b.get("reply", {}))
            payload = messages.write(messages.REPLIES[method], reply)
        else:
            b.setdefault("proxy_ret", 5)
        self.answer(b, payload)

    def do_GET(self):
        entry = {"kind": "get", "http_method": "GET", "path": self.path, "headers": self.headers_dict()}
        self.state.write_log(entry)
        scenario = self.state.scenario()
        name = urllib.parse.urlsplit(self.path).path.lstrip("/")
        name = DOCUMENT_ALIASES.get(name, name)
        b = self.state.behaviour(scenario.get("documents", {}), name)
        if not any(k in b for k in ("raw_body", "raw_body_b64", "json")):
            path = os.path.join(self.state.docs_dir or "", name)
            has_file = "/" not in name and name and self.state.docs_dir and os.path.isfile(path)
            if not has_file and name in DEFAULT_DOCUMENTS:
                b["json"] = DEFAULT_DOCUMENTS[name]
            elif not has_file:
                b.setdefault("http_status", 404)
                b["raw_body"] = "not found"
            else:
                with open(path, "rb") as f:
                    b["raw_body_b64"] = base64.b64encode(f.read()).decode()
        self.answer(b, None)

    def answer(self, b, payload):
        if b.get("silent"):
            return self.hold()
        if b.get("delay_ms"):
            time.sleep(b["delay_ms"] / 1000)
        if "raw_body_b64" in b:
            body = base64.b64decode(b["raw_body_b64"])
        elif "raw_body" in b:
            body = b["raw_body"].encode("utf-8")
        elif "json" in b:
            body = json.dumps(b["json"], ensure_ascii=False).encode("utf-8")
        else:
            if "result" in b:
                result = b["result"]
            else:
                ret = b.get("proxy_ret", 0)
                env = messages.proxy_response(ret, payload if ret == 0 or b.get("payload_with_ret") else None)
                result = base64.b64encode(env).decode()
            body = json.dumps({"code": b.get("code", 0), "result": result}).encode("utf-8")
        status = b.get("http_status", 200)
        head = [b.get("status_line", "HTTP/1.1 %d %s" % (status, b.get("reason", "OK"))),
                "Content-Type: %s" % b.get("content_type", "application/json"),
                "Connection: close"]
        if b.get("chunked"):
            head.append("Transfer-Encoding: chunked")
            size = max(1, int(b.get("chunk_size", 7)))
            out = bytearray()
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            if not b.get("no_last_chunk"):
                out += b"0\r\n\r\n"
            body = bytes(out)
        elif not b.get("no_content_length"):
            head.append("Content-Length: %d" % len(body))
        for k, v in b.get("headers", {}).items():
            head.append("%s: %s" % (k, v))
        data = ("\r\n".join(head) + "\r\n\r\n").encode("utf-8") + body
        self.connection.close_notify = b.get("close_notify", True)
        self.close_connection = True
        trickle = b.get("trickle_ms")
        if trickle:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(trickle / 1000)
        else:
            self.wfile.write(data)
            self.wfile.flush()

    def hold(self):
        """A peer that took the request and never answers: wait until the
        client gives up and closes."""
        self.close_connection = True
        self.connection.close_notify = False
        self.connection.settimeout(120)
        try:
            while self.connection.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, ctx):
        self.state = state
        self.ctx = ctx
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so a client
        # that never completes it blocks nobody else.
        request.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            self.state.write_log({"kind": "tls", "error": str(e)})
            return
        tls.close_notify = True
        try:
            Handler(tls, client_address, self)
        finally:
            if getattr(tls, "close_notify", True):
                try:
                    tls.settimeout(2)
                    tls.unwrap()
                except (OSError, ssl.SSLError, ValueError):
                    pass
            try:
                tls.close()
            except OSError:
                pass


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--scenario", help="scenario JSON file, read on every request")
    p.add_argument("--log", help="request log, one JSON object per line")
    p.add_argument("--docs", help="folder of documents served by GET")
    p.add_argument("--ready-file", help="written with the bound port once accepting")
    a = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(a.cert, a.key)
    state = State(a.scenario, a.log, a.docs)
    server = Server((a.host, a.port), state, ctx)
    if a.ready_file:
        tmp = a.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(tmp, a.ready_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
