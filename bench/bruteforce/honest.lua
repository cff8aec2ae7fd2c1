-- wrk script for honest checks: POST /validateOTP for a different stored
-- number per request, each with its right code. Number i is "+1555" and i
-- in 8 digits, its code i modulo 1 000 000 in 6; thread t of T sends i = t,
-- t + T, t + 2T, ... (modulo HONEST_NUMBERS). Environment: HONEST_THREADS
-- (T, as wrk's -t), HONEST_NUMBERS (how many numbers are stored).
-- When wrk finishes, one line goes to standard output:
--   RESULT requests=N seconds=S p50_us=N p99_us=N http_errors=N socket_errors=N
-- (http_errors counts replies with status 400 or above).

local threads = 0
local total = tonumber(os.getenv("HONEST_THREADS"))
local numbers = tonumber(os.getenv("HONEST_NUMBERS"))
local headers = { ["Content-Type"] = "application/json" }

function setup(thread)
  thread:set("thread_id", threads)
  threads = threads + 1
end

local sent = 0
function request()
  local i = (sent * total + thread_id) % numbers
  sent = sent + 1
  local body = string.format('{"phone_number":"+1555%08d","otp":"%06d"}',
                             i, i % 1000000)
  return wrk.format("POST", "/validateOTP", headers, body)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f p50_us=%d p99_us=%d http_errors=%d socket_errors=%d\n",
    summary.requests, summary.duration / 1e6,
    latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
