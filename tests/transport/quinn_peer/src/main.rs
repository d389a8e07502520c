//! quinn_peer client ADDR PORT MESSAGE   - sends MESSAGE on a bidirectional stream and
//!                                         prints what comes back
//! quinn_peer server CERT.der KEY.der    - prints "PORT n", echoes one bidirectional
//!                                         stream back, then waits for the close
use std::sync::Arc;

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

#[tokio::main]
async fn main() {
    let args: Vec<String> = std::env::args().collect();
    let result = match args.get(1).map(String::as_str) {
        Some("client") if args.len() == 5 => {
            let addr = format!("{}:{}", args[2], args[3]).parse().expect("address");
            client(addr, args[4].clone()).await
        }
        Some("server") if args.len() == 4 => server(args[2].clone(), args[3].clone()).await,
        _ => Err("usage: quinn_peer client ADDR PORT MESSAGE | server CERT.der KEY.der".into()),
    };
    if let Err(e) = result {
        eprintln!("quinn_peer: {e}");
        std::process::exit(1);
    }
}
