<!DOCTYPE html>
<html lang="zh-Hans">
<head><meta charset="utf-8"><title>收银台（本地替身）</title></head>
<body style="margin:0;font:15px 'Noto Sans CJK SC',sans-serif;color:#1f2937;background:#fff">
<div style="padding:28px 36px;border-bottom:1px solid #e5e7eb;font-size:20px;font-weight:600;color:#1677ff">收银台 · 本地替身</div>
<div style="display:flex;gap:48px;padding:36px">
  <div style="width:220px;height:220px;border:1px solid #d1d5db;border-radius:8px;
              background:repeating-linear-gradient(45deg,#111 0 6px,#fff 6px 12px)"></div>
  <div>
    <div style="font-size:16px">扫一扫付款（本地替身，不会扣款）</div>
    <div style="margin-top:12px;color:#6b7280">订单由服务替身创建；这里只显示一张假的二维码。</div>
  </div>
</div>
<script>new Image().src = "/gateway-shown.gif";</script>
</body>
</html>
