-- POST /api/notes with a small note: the example service's create.
wrk.method = "POST"
wrk.body = '{"title":"created by load","rank":1}'
wrk.headers["Content-Type"] = "application/json"
