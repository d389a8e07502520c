//! quinn_peer client ADDR PORT MESSAGE   - sends MESSAGE on a bidirectional stream and
//!                                         prints what comes back
//! quinn_peer server CERT.der KEY.der    - prints "PORT n", echoes one bidirectional
//!                                         stream back, then waits for the close
//! quinn_peer send ADDR PORT [OPTION...] FILE...
//!                                       - a sender of the transfer protocol, written from
//!                                         its description alone; see `send` below
use std::sync::Arc;
use std::io::Write;

struct AcceptAny;

impl rustls::client::ServerCertVerifier for AcceptAny {
    fn verify_server_cert(
        &self,
        _end_entity: &rustls::Certificate,
        _intermediates: &[rustls::Certificate],
        _server_name: &rustls::ServerName,
        _scts: &mut dyn Iterator<Item = &[u8]>,
        _ocsp: &[u8],
        _now: std::time::SystemTime,
    ) -> Result<rustls::client::ServerCertVerified, rustls::Error> {
        Ok(rustls::client::ServerCertVerified::assertion())
    }
}

async fn client(addr: std::net::SocketAddr, message: String) -> Result<(), Box<dyn std::error::Error>> {
    let crypto = rustls::ClientConfig::builder()
        .with_safe_defaults()
        .with_custom_certificate_verifier(Arc::new(AcceptAny))
        .with_no_client_auth();
    let mut endpoint = quinn::Endpoint::client("0.0.0.0:0".parse()?)?;
    endpoint.set_default_client_config(quinn::ClientConfig::new(Arc::new(crypto)));
    let conn = endpoint.connect(addr, "parcelry.local")?.await?;
    let (mut send, recv) = conn.open_bi().await?;
    send.write_all(message.as_bytes()).await?;
    send.finish().await?;
    let back = recv.read_to_end(1 << 20).await?;
    println!("{}", String::from_utf8_lossy(&back));
    conn.close(0u32.into(), b"");
    endpoint.wait_idle().await;
    Ok(())
}

async fn server(cert: String, key: String) -> Result<(), Box<dyn std::error::Error>> {
    let cert = rustls::Certificate(std::fs::read(cert)?);
    let key = rustls::PrivateKey(std::fs::read(key)?);
    let config = quinn::ServerConfig::with_single_cert(vec![cert], key)?;
    let endpoint = quinn::Endpoint::server(config, "127.0.0.1:0".parse()?)?;
    println!("PORT {}", endpoint.local_addr()?.port());
    use std::io::Write;
    std::io::stdout().flush()?;
    let conn = endpoint.accept().await.ok_or("no connection")?.await?;
    let (mut send, recv) = conn.accept_bi().await?;
    let data = recv.read_to_end(1 << 20).await?;
    send.write_all(&data).await?;
    // finish() waits for the acknowledgement, which may lose the race with the client's
    // close once it has read everything: that is not a failure.
    let _ = send.finish().await;
    println!("CLOSED {}", conn.closed().await);
    Ok(())
}

// --- the transfer protocol's sending side --------------------------------------------------
//
// Each FILE is PATH:REL (offered and announced as REL with PATH's size) or
// PATH:REL:HREL:HSIZE (offered as REL with PATH's size, while its FileHeader announces HREL
// and HSIZE). Either way the whole of PATH follows its header, then a FileTrailer with the
// BLAKE3 digest of those bytes, then the end of the stream, as a sender that trusts its own
// reading of the file does. -:REL:SIZE is a file offered with SIZE that cannot be read when
// its turn comes: a FileHeader with ok false, then the end of the stream. Options:
//   --offer-frame F   writes F's bytes on the control stream in place of the Offer, then
//                     ends that direction
//   --pause-after N   after N bytes of the first file, prints "PAUSED" and waits for ever
//                     (the test kills the process there)
// Prints "DECISION json", "ACK json" per file and "DONE", or "ERROR text" and exits 1. The
// error texts are Quinn's own, with "early eof" for a stream that ends inside a message.

struct Planned {
    path: Option<String>,
    offered_rel: String,
    header_rel: String,
    offered_size: u64,
    header_size: u64,
}

fn json_string(out: &mut String, s: &str) {
    out.push('"');
    for c in s.chars() {
        match c {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            '\n' => out.push_str("\\n"),
            '\r' => out.push_str("\\r"),
            '\t' => out.push_str("\\t"),
            c if (c as u32) < 0x20 => out.push_str(&format!("\\u{:04x}", c as u32)),
            c => out.push(c),
        }
    }
    out.push('"');
}

fn file_name(rel: &str) -> &str {
    rel.rsplit('/').next().unwrap_or(rel)
}

fn offer_json(files: &[Planned]) -> String {
    let mut s = String::from("{\"from_name\":\"Quinn\",\"from_peer_id\":\"00000000-0000-4000-8000-00000000000f\",\"files\":[");
    let mut total = 0u64;
    for (i, f) in files.iter().enumerate() {
        if i > 0 {
            s.push(',');
        }
        s.push_str("{\"name\":");
        json_string(&mut s, file_name(&f.offered_rel));
        s.push_str(",\"rel_path\":");
        json_string(&mut s, &f.offered_rel);
        s.push_str(&format!(",\"size\":{}}}", f.offered_size));
        total += f.offered_size;
    }
    s.push_str(&format!("],\"total_size\":{}}}", total));
    s
}

fn header_json(f: &Planned) -> String {
    let mut s = String::from("{\"name\":");
    json_string(&mut s, file_name(&f.header_rel));
    s.push_str(",\"rel_path\":");
    json_string(&mut s, &f.header_rel);
    s.push_str(&format!(",\"size\":{},\"ok\":{}}}", f.header_size, f.path.is_some()));
    s
}

fn frame(json: &str) -> Vec<u8> {
    let mut out = (json.len() as u32).to_be_bytes().to_vec();
    out.extend_from_slice(json.as_bytes());
    out
}

type Failure = String;

fn read_failure(e: quinn::ReadExactError) -> Failure {
    match e {
        quinn::ReadExactError::FinishedEarly => "early eof".into(),
        quinn::ReadExactError::ReadError(e) => e.to_string(),
    }
}

async fn read_frame(recv: &mut quinn::RecvStream) -> Result<String, Failure> {
    let mut len = [0u8; 4];
    recv.read_exact(&mut len).await.map_err(read_failure)?;
    let len = u32::from_be_bytes(len) as usize;
    if len > 1 << 20 {
        return Err("control message too large".into());
    }
    let mut body = vec![0u8; len];
    recv.read_exact(&mut body).await.map_err(read_failure)?;
    String::from_utf8(body).map_err(|_| "invalid UTF-8".into())
}

fn say(line: &str) {
    println!("{line}");
    let _ = std::io::stdout().flush();
}

async fn send_file(conn: &quinn::Connection, f: &Planned, pause_after: Option<u64>) -> Result<(), Failure> {
    let mut stream = conn.open_uni().await.map_err(|e| e.to_string())?;
    stream.write_all(&frame(&header_json(f))).await.map_err(|e| e.to_string())?;
    let Some(path) = &f.path else {
        return stream.finish().await.map_err(|e| e.to_string());
    };
    let data = std::fs::read(path).map_err(|e| e.to_string())?;
    let mut sent = 0u64;
    for chunk in data.chunks(64 * 1024) {
        if let Some(n) = pause_after {
            if sent >= n {
                say("PAUSED");
                std::future::pending::<()>().await;
            }
        }
        stream.write_all(chunk).await.map_err(|e| e.to_string())?;
        sent += chunk.len() as u64;
    }
    let digest = blake3::hash(&data).to_hex().to_string();
    let trailer = format!("{{\"blake3_hex\":\"{digest}\"}}");
    stream.write_all(&frame(&trailer)).await.map_err(|e| e.to_string())?;
    stream.finish().await.map_err(|e| e.to_string())
}

async fn send(addr: std::net::SocketAddr, options: Vec<String>) -> Result<(), Failure> {
    let mut offer_frame: Option<Vec<u8>> = None;
    let mut pause_after: Option<u64> = None;
    let mut files = Vec::new();
    let mut args = options.into_iter();
    while let Some(a) = args.next() {
        match a.as_str() {
            "--offer-frame" => offer_frame = Some(std::fs::read(args.next().ok_or("--offer-frame F")?).map_err(|e| e.to_string())?),
            "--pause-after" => pause_after = Some(args.next().ok_or("--pause-after N")?.parse().map_err(|_| "--pause-after N")?),
            spec if spec.starts_with("-:") => {
                let parts: Vec<&str> = spec.split(':').collect();
                let size: u64 = parts.get(2).ok_or("-:REL:SIZE")?.parse().map_err(|_| "SIZE")?;
                files.push(Planned { path: None, offered_rel: parts[1].into(), header_rel: parts[1].into(), offered_size: size, header_size: size });
            }
            spec => {
                let parts: Vec<&str> = spec.split(':').collect();
                let size = std::fs::metadata(parts[0]).map_err(|e| e.to_string())?.len();
                let (header_rel, header_size) = match parts.len() {
                    2 => (parts[1].to_string(), size),
                    4 => (parts[2].to_string(), parts[3].parse().map_err(|_| "HSIZE")?),
                    _ => return Err(format!("bad file: {spec}")),
                };
                files.push(Planned { path: Some(parts[0].into()), offered_rel: parts[1].into(), header_rel, offered_size: size, header_size });
            }
        }
    }

    let crypto = rustls::ClientConfig::builder()
        .with_safe_defaults()
        .with_custom_certificate_verifier(Arc::new(AcceptAny))
        .with_no_client_auth();
    let mut endpoint = quinn::Endpoint::client("0.0.0.0:0".parse().unwrap()).map_err(|e| e.to_string())?;
    endpoint.set_default_client_config(quinn::ClientConfig::new(Arc::new(crypto)));
    let conn = endpoint.connect(addr, "parcelry.local").map_err(|e| e.to_string())?.await.map_err(|e| e.to_string())?;
    let (mut control, mut replies) = conn.open_bi().await.map_err(|e| e.to_string())?;
    match offer_frame {
        Some(raw) => {
            // Whatever the receiver does with it, the answer (or its absence) is read below.
            let _ = control.write_all(&raw).await;
            let _ = control.finish().await;
        }
        None => control.write_all(&frame(&offer_json(&files))).await.map_err(|e| e.to_string())?,
    }
    let decision = read_frame(&mut replies).await?;
    say(&format!("DECISION {decision}"));
    if decision.contains("true") {
        for (i, f) in files.iter().enumerate() {
            send_file(&conn, f, if i == 0 { pause_after } else { None }).await?;
            say(&format!("ACK {}", read_frame(&mut replies).await?));
        }
    }
    // Our direction ends; the receiver ends its own once it has seen that.
    let _ = control.finish().await;
    let _ = replies.read_to_end(1024).await;
    say("DONE");
    conn.close(0u32.into(), b"");
    endpoint.wait_idle().await;
    Ok(())
}

#[tokio::main]
async fn main() {
    let args: Vec<String> = std::env::args().collect();
    let result = match args.get(1).map(String::as_str) {
        Some("client") if args.len() == 5 => {
            let addr = format!("{}:{}", args[2], args[3]).parse().expect("address");
            client(addr, args[4].clone()).await
        }
        Some("server") if args.len() == 4 => server(args[2].clone(), args[3].clone()).await,
        Some("send") if args.len() >= 4 => {
            let addr = format!("{}:{}", args[2], args[3]).parse().expect("address");
            if let Err(e) = send(addr, args[4..].to_vec()).await {
                say(&format!("ERROR {e}"));
                std::process::exit(1);
            }
            Ok(())
        }
        _ => Err("usage: quinn_peer client ADDR PORT MESSAGE | server CERT.der KEY.der | send ADDR PORT FILE...".into()),
    };
    if let Err(e) = result {
        eprintln!("quinn_peer: {e}");
        std::process::exit(1);
    }
}
