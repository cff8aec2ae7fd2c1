-- wrk script: POST /validateOTP with the right code for one of OTP_NUMBERS
-- stored numbers ("+1555" and 10 digits, code 123456), each wrk thread
-- walking them from its own starting point, so that the checks spread over
-- every hash slot. When wrk finishes, one line goes to standard output:
--   RESULT requests=N seconds=S p50_us=N p99_us=N http_errors=N socket_errors=N
-- (http_errors counts replies with status 400 or above).

local numbers = tonumber(os.getenv("OTP_NUMBERS") or "20000")
local headers = { ["Content-Type"] = "application/json" }

local threads = 0
function setup(thread)
  thread:set("thread_id", threads)
  threads = threads + 1
end

local counter = -1
function request()
  counter = counter + 1
  local n = (thread_id * 7919 + counter) % numbers
  local body = string.format('{"phone_number":"+1555%010d","otp":"123456"}', n)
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
