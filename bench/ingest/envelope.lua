-- One envelope carrying one error event of an existing issue.
wrk.method = "POST"
wrk.path = "/api/1/envelope/"
wrk.headers["X-Sentry-Auth"] = "Sentry sentry_version=7, sentry_key=" .. os.getenv("INGEST_KEY") .. ", sentry_client=wrk"
wrk.headers["Content-Type"] = "application/x-sentry-envelope"
wrk.body = '{"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","sent_at":"2026-12-16T09:00:00Z"}\n' ..
  '{"type":"event"}\n' ..
  '{"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","level":"error","platform":"python",' ..
  '"release":"shop@1.2.3","environment":"prod","tags":{"region":"eu","host":"web-1"},' ..
  '"exception":{"values":[{"type":"KeyError","value":"order 4711 not found","stacktrace":{"frames":[' ..
  '{"filename":"app/views.py","module":"app.views","function":"checkout","lineno":42,"in_app":true},' ..
  '{"filename":"app/orders.py","module":"app.orders","function":"load_order","lineno":7,"in_app":true}]}}]},' ..
  '"breadcrumbs":{"values":[{"category":"http","message":"GET /cart","timestamp":1765875600.1}]},' ..
  '"user":{"id":"42"},"contexts":{"runtime":{"name":"CPython","version":"3.11.2"}},' ..
  '"sdk":{"name":"sentry.python","version":"1.9.10"}}\n'

function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d seconds=%.3f non2xx=%d errors=%d\n", summary.requests,
    summary.duration / 1e6, summary.errors.status, summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
