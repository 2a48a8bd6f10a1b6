"""The service's messages as the stand-in reads and writes them.

Each layout is (field number, name, kind). Kinds: "int" (varint; negative
numbers sign-extended), "bool", "text", "bytes", "profile" (nested account
record), "texts" (repeated text), "orders" (repeated entry whose field 1 is
the order id).
"""

import base64

import pb

PROFILE = [
    (1, "uid", "int"),
    (2, "token", "text"),
    (3, "ext3", "int"),
    (4, "user_status", "int"),
    (5, "expiretime", "int"),
    (6, "ext6", "text"),
    (13, "email", "text"),
    (16, "country_code", "int"),
    (17, "phone", "int"),
    (18, "vip_type", "int"),
]

DEV_INFO = [
    (1, "devuuid", "text"),
    (2, "cliver", "text"),
    (3, "osver", "text"),
    (4, "devtype", "int32"),
    (5, "nettype", "int32"),
    (6, "ext6", "text"),
    (7, "ext7", "text"),
    (8, "platform", "text"),
    (9, "region", "text"),
    (10, "model", "text"),
    (11, "install_id", "text"),
    (12, "ext12", "text"),
    (13, "maker", "text"),
    (14, "ext14", "int32"),
]

PROXY_REQUEST = [
    (1, "app", "text"),
    (2, "uid", "int"),
    (3, "token", "text"),
    (4, "method", "text"),
    (5, "request", "bytes"),
    (6, "dev", "devinfo"),
]

# Request layouts by method.
REQUESTS = {
    "signup.ActiveAnonymous": [(1, "kind", "int32")],
    "signup.SignupSendSmsCode": [(1, "country_code", "int32"), (2, "phone", "int"), (3, "ticket", "text"),
                                 (4, "randstr", "text")],
    "signup.SignupBySmsCode": [(1, "country_code", "int32"), (2, "phone", "int"), (3, "sms_code", "text")],
    "account.GetUserStatus": [(2, "uid", "int")],
    "account.GetAccessServer": [(2, "uid", "int"), (3, "no_auto_route", "bool"), (4, "city", "text")],
    "account.LogoutDevice": [(2, "uid", "int"), (3, "kind", "int32")],
    "charge.createOrder": [(2, "uid", "int"), (3, "kind", "int"), (4, "product_id", "text")],
    "charge.GetPayOrderHistory": [(2, "uid", "int")],
    "charge.prepareMacStoreOrder": [(2, "uid", "int")],
    "charge.verifyMacStoreOrder": [(2, "uid", "int"), (3, "signed_transaction", "text"), (4, "product_id", "text"),
                                   (5, "transaction_id", "text"), (6, "original_transaction_id", "text"),
                                   (7, "restoring", "bool")],
}

# Reply layouts by method.
REPLIES = {
    "signup.ActiveAnonymous": [(1, "ret", "int"), (2, "profile", "profile"), (3, "password", "text")],
    "signup.SignupSendSmsCode": [(1, "ret", "int"), (2, "delay", "int")],
    "signup.SignupBySmsCode": [(1, "ret", "int"), (2, "profile", "profile")],
    "account.GetUserStatus": [(1, "ret", "int"), (2, "profile", "profile")],
    "account.GetAccessServer": [(1, "ret", "int"), (2, "servers", "texts"), (3, "ext3", "int"),
                                (4, "profile", "profile")],
    "account.LogoutDevice": [(1, "ret", "int")],
    "charge.createOrder": [(1, "ret", "int"), (2, "order_id", "text"), (5, "page", "text")],
    "charge.GetPayOrderHistory": [(1, "ret", "int"), (2, "paid_orders", "orders")],
    "charge.prepareMacStoreOrder": [(1, "ret", "int"), (2, "account_token", "text"), (3, "environment", "text"),
                                    (4, "uid", "int")],
    # already_fulfilled is an "int" so a scenario can send values other than 0 and 1.
    "charge.verifyMacStoreOrder": [(1, "ret", "int"), (2, "expire", "int"), (3, "transaction_id", "text"),
                                   (4, "product_id", "text"), (5, "already_fulfilled", "int"), (6, "uid", "int"),
                                   (7, "environment", "text")],
}


def _text(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"invalid_utf8_hex": raw.hex()}


def read(layout, data):
    """Decodes `data` by `layout` into a dict; "wire" lists every (field,
    wire type) in arrival order, so tests can see what was sent and what not."""
    out = {"wire": []}
    names = {num: (name, kind) for num, name, kind in layout}
    for field, wt, value in pb.decode(data):
        out["wire"].append([field, wt])
        if field not in names:
            continue
        name, kind = names[field]
        if kind in ("int", "int32", "bool") and wt == 0:
            out[name] = pb.as_int32(value) if kind == "int32" else (bool(value) if kind == "bool" else value)
            if kind == "bool" and value > 1:
                out[name + "_raw"] = value
        elif kind == "text" and wt == 2:
            out[name] = _text(value)
        elif kind == "bytes" and wt == 2:
            out[name] = base64.b64encode(value).decode()
        elif kind == "devinfo" and wt == 2:
            out[name] = read(DEV_INFO, value)
        else:
            out.setdefault("mismatched", []).append(field)
    return out


def write(layout, values):
    """Encodes a dict by `layout`, fields ascending; a missing or null value is
    left out. "extra_b64" appends raw bytes after the known fields."""
    out = bytearray()
    for num, name, kind in sorted(layout):
        v = values.get(name)
        if v is None:
            continue
        if kind in ("int", "int32"):
            out += pb.uint(num, int(v))
        elif kind == "bool":
            out += pb.uint(num, 1 if v else 0)
        elif kind in ("text", "bytes"):
            out += pb.length(num, v)
        elif kind == "texts":
            for item in v:
                out += pb.length(num, item)
        elif kind == "profile":
            out += pb.length(num, write(PROFILE, v))
        elif kind == "orders":
            for order_id in v:
                out += pb.length(num, pb.length(1, order_id))
    if values.get("extra_b64"):
        out += base64.b64decode(values["extra_b64"])
    return bytes(out)


def proxy_response(ret, payload):
    out = pb.uint(1, ret)
    if payload is not None:
        out += pb.length(2, payload)
    return out
