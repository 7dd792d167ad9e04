-- One batch of 100 log lines.
wrk.method = "POST"
wrk.path = "/ingest/logs"
wrk.headers["Authorization"] = "DSN " .. os.getenv("INGEST_KEY")
wrk.headers["Content-Type"] = "application/json"
local lines = {}
for i = 1, 100 do
  lines[i] = string.format('{"level":"info","message":"request %d served in 12 ms","service":"api",' ..
    '"fields":{"path":"/cart","status":200},"trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"}', i)
end
wrk.body = '{"environment":"prod","release":"api@2.0.0","lines":[' .. table.concat(lines, ",") .. ']}'

function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d seconds=%.3f non2xx=%d errors=%d\n", summary.requests,
    summary.duration / 1e6, summary.errors.status, summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
