// A local stand-in of the captcha provider's script, for the screen walk: the
// same constructor and callbacks, a box with one button instead of a puzzle.
(function () {
  "use strict";
  function TencentCaptcha(appId, callback, options) {
    this.appId = appId;
    this.callback = callback;
    this.options = options || {};
  }
  TencentCaptcha.prototype.show = function () {
    var self = this;
    var box = document.createElement("div");
    box.id = "standin-captcha";
    box.style.cssText = "position:absolute;left:60px;top:90px;width:300px;height:240px;border:1px solid #d0d7e2;" +
      "border-radius:10px;background:#f7f9fc;font:14px 'Noto Sans CJK SC',sans-serif;color:#1f2937;text-align:center";
    box.innerHTML = "<div style='margin-top:34px;font-weight:600'>安全验证（本地替身）</div>" +
      "<div style='margin-top:10px;color:#6b7280'>应用 " + String(this.appId) + "</div>";
    var button = document.createElement("button");
    button.id = "standin-pass";
    button.textContent = "点击完成验证";
    button.style.cssText = "position:absolute;left:70px;top:140px;width:160px;height:44px;border:0;border-radius:8px;" +
      "background:#1d66ca;color:#fff;font:15px 'Noto Sans CJK SC',sans-serif";
    button.onclick = function () {
      self.callback({ ret: 0, ticket: "t03walk" + Date.now(), randstr: "@walk", errorCode: 0 });
    };
    box.appendChild(button);
    document.body.appendChild(box);
    if (typeof this.options.ready === "function") this.options.ready();
    // Tells the walk that the box is on screen.
    var seen = new Image();
    seen.src = "/captcha-shown.gif";
  };
  window.TencentCaptcha = TencentCaptcha;
})();
