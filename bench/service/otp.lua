-- wrk script for the OTP endpoints, chosen by the environment:
--   OTP_MODE=validate OTP_PHONE=P OTP_CODE=C
--       POST /validateOTP with the same body every time (a static request,
--       so wrk spends no script time per request)
--   OTP_MODE=send
--       POST /sendOTP with a different phone number per request: "+" and
--       15 digits (16 bytes, the size of redis-benchmark's key), made of the
--       wrk thread's number and a per-thread counter
--   OTP_MODE=validate_many OTP_NUMBERS=N
--       POST /validateOTP with code 123456 for one of N stored numbers
--       ("+1555" and 10 digits), each wrk thread walking them from its own
--       starting point, so that the checks spread over every hash slot
--   OTP_MODE=validate_own OTP_NUMBERS=N OTP_THREADS=T
--       POST /validateOTP for a different stored number per request, each
--       with its own code: number i is "+1555" and i in 8 digits, its code
--       i modulo 1 000 000 in 6; thread t of T (wrk's -t) sends i = t,
--       t + T, t + 2T, ... (modulo N)
-- When wrk finishes, one line goes to standard output:
--   RESULT requests=N seconds=S p50_us=N p99_us=N http_errors=N socket_errors=N
-- (http_errors counts replies with status 400 or above).

local mode = os.getenv("OTP_MODE")
local headers = { ["Content-Type"] = "application/json" }

-- Each wrk thread gets its number, 0 to T - 1, as thread_id.
local threads = 0
function setup(thread)
  thread:set("thread_id", threads)
  threads = threads + 1
end

if mode == "validate" then
  wrk.method = "POST"
  wrk.path = "/validateOTP"
  wrk.headers = headers
  wrk.body = string.format('{"phone_number":"%s","otp":"%s"}',
                           os.getenv("OTP_PHONE"), os.getenv("OTP_CODE"))
elseif mode == "send" then
  local counter = 0
  function request()
    counter = counter + 1
    local phone = string.format("+%03d%012d", thread_id, counter)
    return wrk.format("POST", "/sendOTP", headers,
                      '{"phone_number":"' .. phone .. '"}')
  end
elseif mode == "validate_many" then
  local numbers = tonumber(os.getenv("OTP_NUMBERS") or "20000")
  local counter = -1
  function request()
    counter = counter + 1
    local n = (thread_id * 7919 + counter) % numbers
    return wrk.format("POST", "/validateOTP", headers,
      string.format('{"phone_number":"+1555%010d","otp":"123456"}', n))
  end
elseif mode == "validate_own" then
  local numbers = tonumber(os.getenv("OTP_NUMBERS"))
  local total = tonumber(os.getenv("OTP_THREADS"))
  local sent = 0
  function request()
    local i = (sent * total + thread_id) % numbers
    sent = sent + 1
    return wrk.format("POST", "/validateOTP", headers,
      string.format('{"phone_number":"+1555%08d","otp":"%06d"}',
                    i, i % 1000000))
  end
else
  error("otp.lua: OTP_MODE must be validate, validate_many, validate_own " ..
        "or send, not " .. tostring(mode))
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f p50_us=%d p99_us=%d http_errors=%d socket_errors=%d\n",
    summary.requests, summary.duration / 1e6,
    latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
