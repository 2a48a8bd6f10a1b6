"""Self-test of the stand-in: its codec and its answers, over real TLS on an
ephemeral loopback port."""

import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import messages
import pb

HERE = os.path.dirname(os.path.abspath(__file__))
CA = os.environ.get("TVX_TESTCA", "")
HAVE_CA = os.path.isfile(os.path.join(CA, "server.pem"))
# Under CI a test that cannot run fails instead of skipping.
SKIPS_FAIL = (os.environ.get("CI", "") not in ("", "0", "false")
              or os.environ.get("TOLVEX_NO_SKIP", "") not in ("", "0"))


class Codec(unittest.TestCase):
    def test_varints(self):
        for n, enc in [(0, b"\x00"), (300, b"\xac\x02"), (-1, b"\xff" * 9 + b"\x01"),
                       ((1 << 64) - 1, b"\xff" * 9 + b"\x01")]:
            self.assertEqual(pb.varint(n), enc)
            self.assertEqual(pb.read_varint(enc, 0)[0], n % (1 << 64))
        with self.assertRaises(pb.DecodeError):
            pb.read_varint(b"\xff" * 9 + b"\x02", 0)

    def test_round_trip(self):
        reply = {"ret": -3, "servers": ["a:1", "b:2"], "profile": {"uid": 5, "token": "t", "user_status": 2,
                                                                    "expiretime": 9}}
        data = messages.write(messages.REPLIES["account.GetAccessServer"], reply)
        fields = pb.decode(data)
        self.assertEqual([f[0] for f in fields], [1, 2, 2, 4])
        self.assertEqual(pb.as_int32(fields[0][2]), -3)
        self.assertEqual(messages.read(messages.PROFILE, fields[3][2])["user_status"], 2)


@unittest.skipUnless(HAVE_CA or SKIPS_FAIL, "needs the build's test CA (TVX_TESTCA)")
class Service(unittest.TestCase):
    def setUp(self):
        self.assertTrue(HAVE_CA, "cannot run here, and skips fail under CI: needs the build's test CA (TVX_TESTCA)")
        self.dir = tempfile.mkdtemp()
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.log = os.path.join(self.dir, "log.jsonl")
        self.ready = os.path.join(self.dir, "ready")
        os.mkdir(os.path.join(self.dir, "docs"))
        with open(os.path.join(self.dir, "docs", "windata.json"), "w") as f:
            f.write('{"plans":[]}')
        self.set_scenario({})
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "service.py"), "--port", "0", "--cert",
             os.path.join(CA, "server.pem"), "--key", os.path.join(CA, "server.key"), "--scenario", self.scenario,
             "--log", self.log, "--docs", os.path.join(self.dir, "docs"), "--ready-file", self.ready])
        deadline = time.monotonic() + 10
        while not os.path.exists(self.ready):
            self.assertIsNone(self.proc.poll(), "stand-in exited")
            self.assertLess(time.monotonic(), deadline, "stand-in not ready")
            time.sleep(0.02)
        with open(self.ready) as f:
            self.port = int(f.read())
        self.ctx = ssl.create_default_context(cafile=os.path.join(CA, "ca.pem"))

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait(10)

    def set_scenario(self, s):
        with open(self.scenario + ".tmp", "w") as f:
            json.dump(s, f)
        os.replace(self.scenario + ".tmp", self.scenario)

    def post(self, method, request, uid=None, token=None):
        env = pb.length(1, "tolvex")
        if uid is not None:
            env += pb.uint(2, uid)
        if token is not None:
            env += pb.length(3, token)
        env += pb.length(4, method) + pb.length(5, request) + pb.length(6, pb.length(1, "dev"))
        body = "rpcbody=" + urllib.parse.quote(base64.b64encode(env).decode(), safe="")
        c = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=10)
        c.request("POST", "/rpcproxy", body, {"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        return r.status, r.read()

    def unwrap(self, body):
        doc = json.loads(body)
        fields = pb.decode(base64.b64decode(doc["result"], validate=True))
        return {f[0]: f[2] for f in fields}

    def logged(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_default_anonymous_reply_and_log(self):
        status, body = self.post("signup.ActiveAnonymous", pb.uint(1, 1))
        self.assertEqual(status, 200)
        env = self.unwrap(body)
        self.assertEqual(env[1], 0)
        reply = {f[0]: f[2] for f in pb.decode(env[2])}
        self.assertEqual(reply[1], 0)
        profile = messages.read(messages.PROFILE, reply[2])
        self.assertGreater(profile["uid"], 0)
        self.assertTrue(profile["token"])
        (entry,) = self.logged()
        self.assertEqual(entry["method"], "signup.ActiveAnonymous")
        self.assertEqual([w[0] for w in entry["envelope"]["wire"]], [1, 4, 5, 6])
        self.assertEqual(entry["request"]["kind"], 1)
        self.assertEqual(entry["envelope"]["dev"]["devuuid"], "dev")

    def test_scenario_controls_answers(self):
        self.set_scenario({"methods": {"account.GetUserStatus": [{"proxy_ret": 210}, {"http_status": 500}, {}]},
                           "check_sessions": False})
        status, body = self.post("account.GetUserStatus", pb.uint(2, 7), 7, "t")
        self.assertEqual(self.unwrap(body), {1: 210})
        status, _ = self.post("account.GetUserStatus", pb.uint(2, 7), 7, "t")
        self.assertEqual(status, 500)
        status, body = self.post("account.GetUserStatus", pb.uint(2, 7), 7, "t")
        self.assertEqual(self.unwrap(body)[1], 0)

        self.set_scenario({"check_sessions": True})
        _, body = self.post("account.LogoutDevice", pb.uint(2, 7) + pb.uint(3, 1), 7, "wrong")
        self.assertEqual(self.unwrap(body), {1: 208})

    def test_documents_and_chunked(self):
        self.set_scenario({"documents": {"appconfig_en.json": {"json": {"citys": []}, "chunked": True,
                                                               "chunk_size": 3}}})
        c = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=10)
        c.request("GET", "/windata.json")
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (200, b'{"plans":[]}'))
        c = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=10)
        c.request("GET", "/appconfig_en.json")
        r = c.getresponse()
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(json.loads(r.read()), {"citys": []})
        c = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=10)
        c.request("GET", "/../etc/passwd")
        self.assertEqual(c.getresponse().status, 404)

    def reply(self, method, request, uid):
        status, body = self.post(method, request, uid, "t")
        self.assertEqual(status, 200)
        return messages.read(messages.REPLIES[method], self.unwrap(body)[2])

    def test_payment_orders(self):
        order = self.reply("charge.createOrder", pb.uint(2, 7) + pb.uint(3, 4) + pb.length(4, "win_3mon"), 7)
        self.assertEqual(order["ret"], 0)
        oid = order["order_id"]
        self.assertTrue(oid.isalnum())
        page = order["page"]
        self.assertIn('action="https://localhost/gateway.do?', page)
        self.assertIn("&quot;out_trade_no&quot;:&quot;%s&quot;" % oid, page)
        self.assertIn("&quot;total_amount&quot;:&quot;98.00&quot;", page)
        self.assertEqual(self.reply("charge.createOrder", pb.uint(2, 7) + pb.uint(3, 4) + pb.length(4, "x"), 7),
                         {"ret": 3, "wire": [[1, 0]]})

        history = pb.uint(2, 7)
        self.assertNotIn("paid_orders", self.reply("charge.GetPayOrderHistory", history, 7))
        self.set_scenario({"paid_orders": [oid]})
        raw = self.unwrap(self.post("charge.GetPayOrderHistory", history, 7, "t")[1])[2]
        self.assertEqual(pb.decode(raw), [(1, 0, 0), (2, 2, pb.length(1, oid))])
        # Another account's history does not list it.
        self.assertEqual(pb.decode(self.unwrap(self.post("charge.GetPayOrderHistory", pb.uint(2, 8), 8, "t")[1])[2]),
                         [(1, 0, 0)])

    def test_store_purchases(self):
        prepared = self.reply("charge.prepareMacStoreOrder", pb.uint(2, 7), 7)
        self.assertEqual((prepared["ret"], prepared["uid"], prepared["environment"]), (0, 7, "Production"))
        self.assertTrue(prepared["account_token"])

        claims = base64.urlsafe_b64encode(b'{"environment":"Sandbox"}').decode().rstrip("=")
        req = (pb.uint(2, 7) + pb.length(3, "aGVhZA." + claims + ".c2ln") + pb.length(4, "1month_subscription")
               + pb.length(5, "1001") + pb.length(6, "1000") + pb.uint(7, 0))
        first = self.reply("charge.verifyMacStoreOrder", req, 7)
        self.assertEqual((first["ret"], first["uid"], first["transaction_id"], first["product_id"],
                          first["already_fulfilled"], first["environment"]),
                         (0, 7, "1001", "1month_subscription", 0, "Sandbox"))
        self.assertGreater(first["expire"], time.time())
        self.assertEqual(self.reply("charge.verifyMacStoreOrder", req, 7)["already_fulfilled"], 1)
        (logged,) = [e for e in self.logged() if e.get("method") == "charge.verifyMacStoreOrder"][:1]
        self.assertEqual(logged["request"]["restoring"], False)

    def test_price_list_under_its_folder(self):
        c = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=10)
        c.request("GET", "/premium-new/windata.json")
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (200, b'{"plans":[]}'))
        os.remove(os.path.join(self.dir, "docs", "windata.json"))
        c = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=10)
        c.request("GET", "/premium-new/windata.json")
        doc = json.loads(c.getresponse().read())
        self.assertEqual([p["pid"] for p in doc["svip"]], ["win_s1mon", "win_s3mon"])


if __name__ == "__main__":
    unittest.main()
