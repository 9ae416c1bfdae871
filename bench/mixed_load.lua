-- wrk script: cycles every route of the service and tallies the answers.
--
-- Environment (read by each wrk thread):
--   KEEP_FILE   a stored file name, read by the file fetch
--   KEEP_ALIAS  a device whose script is installed, read by the device read
--   MAX_ANSWERS stop each thread after this many answers (0: run for the wrk duration);
--               wrk itself runs on to its duration, so each thread that stops writes
--               DONE_DIR/thread-<n>, and the caller interrupts wrk once all have
--   CONNECTIONS the wrk -c value: how many requests may be in flight when wrk stops
--   PEER_FAULT  1 while the tolq service is stopped and restarted: 500 is expected too,
--               and the answers are not matched against the routes
--
-- wrk does not say which request an answer belongs to, so the check is made per status:
-- every answer must have a status that some route expects, and the answers of each
-- status must match the requests that expect it, give or take the requests still in
-- flight when wrk stopped (at most one per connection).

local prefix = "/api/trelvo/v1"
local admin = { ["X-ROLE"] = "ADMIN" }
local layout = '[{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"1","dataType":"Boolean",' ..
  '"titleKey":"Pre-Alarm a-RMS Magnitude","functionTypeKey":"status","functionName":"alarm","unit":""}]},' ..
  '{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 32",' ..
  '"titleKey":"v-RMS","functionTypeKey":"velocity","functionName":"rms","unit":"mm/s"}]}]'

-- A device is deleted this many saves after it was saved, so that its save has long been
-- answered (a thread has at most one request in flight per connection); until the first
-- device is that old, the delete's turn lists the files instead.
local delete_lag = 200

local threads = {}
local counter = 1

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  keep_file = os.getenv("KEEP_FILE") or "keep.json"
  keep_alias = os.getenv("KEEP_ALIAS") or "keep"
  max_answers = tonumber(os.getenv("MAX_ANSWERS") or "0")
  peer_fault = os.getenv("PEER_FAULT") == "1"
  n = 0
  saves = 0
  deletes = 0
  sent = { [200] = 0, [204] = 0, [403] = 0 }
  got = {}
  answers = 0
  unexpected = 0
end

local function alias(k)
  return string.format("load-%d-%d", id, k)
end

-- The seven routes, each with the status it must get.
local routes = {
  function() return wrk.format("GET", prefix .. "/files", admin), 200 end,
  function() return wrk.format("GET", prefix .. "/files/" .. keep_file, admin), 200 end,
  function()
    return wrk.format("POST", prefix .. "/files/" .. string.format("up-%d-%d.json", id, n % 32), admin,
      '{"n":' .. n .. ',"items":[1,2,3]}'), 204
  end,
  function()
    saves = saves + 1
    return wrk.format("POST", prefix .. "/" .. alias(saves) .. "/v2", admin, layout), 204
  end,
  function() return wrk.format("GET", prefix .. "/" .. keep_alias, admin), 200 end,
  function()
    if deletes + delete_lag >= saves then
      -- Nothing old enough to delete yet: a file list in its place.
      return wrk.format("GET", prefix .. "/files", admin), 200
    end
    deletes = deletes + 1
    return wrk.format("DELETE", prefix .. "/" .. alias(deletes) .. "/v2", admin), 204
  end,
  function() return wrk.format("GET", prefix .. "/files", { ["X-ROLE"] = "VISITOR" }), 403 end,
}

function request()
  local req, status = routes[n % #routes + 1]()
  n = n + 1
  sent[status] = sent[status] + 1
  return req
end

function response(status, headers, body)
  answers = answers + 1
  got[status] = (got[status] or 0) + 1
  if status ~= 200 and status ~= 204 and status ~= 403 and not (peer_fault and status == 500) then
    unexpected = unexpected + 1
    if unexpected <= 3 then io.stderr:write(string.format("unexpected %d: %s\n", status, body)) end
  end
  if max_answers > 0 and answers == max_answers then
    local marker = io.open(os.getenv("DONE_DIR") .. "/thread-" .. id, "w")
    if marker then marker:close() end
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local total_sent = { [200] = 0, [204] = 0, [403] = 0 }
  local total_got = {}
  local total_unexpected = 0
  local connections = tonumber(os.getenv("CONNECTIONS") or "0")
  for _, thread in ipairs(threads) do
    local s = thread:get("sent")
    local g = thread:get("got")
    for k, v in pairs(s) do total_sent[k] = total_sent[k] + v end
    for k, v in pairs(g) do total_got[k] = (total_got[k] or 0) + v end
    total_unexpected = total_unexpected + thread:get("unexpected")
  end
  -- wrk's own counters: socket errors and timeouts.
  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  local peer_fault = os.getenv("PEER_FAULT") == "1"
  local mismatched = 0
  for _, status in ipairs({ 200, 204, 403 }) do
    local a, b = total_sent[status], total_got[status] or 0
    -- Requests still in flight when wrk stopped were sent but never answered.
    if not peer_fault and (b > a or a - b > connections) then mismatched = mismatched + 1 end
    io.write(string.format("MIX status %d: sent %d answered %d\n", status, a, b))
  end
  for status, count in pairs(total_got) do
    if status ~= 200 and status ~= 204 and status ~= 403 then
      io.write(string.format("MIX status %d: answered %d\n", status, count))
    end
  end
  io.write(string.format("MIX requests=%d duration_us=%d rps=%.0f unexpected=%d mismatched=%d socket_errors=%d\n",
    summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
    total_unexpected, mismatched, socket_errors))
end
