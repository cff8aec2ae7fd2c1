-- POST /validateOTP with a code that the bench server holds.
wrk.method = "POST"
wrk.body = '{"phone_number":"+15550001","otp":"123456"}'
wrk.headers["Content-Type"] = "application/json"
